#!/usr/bin/env bash
# The real launcher under Xvfb, driven by clicks, updates a folder from the
# Firebird server over TCP and hands over to the new main program; then the
# same for a first installation. Both versions are signed and the launchers
# check them.
#   click-through-test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build=$2
for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
source "$source_dir/scripts/lib/click-through.sh"

work=$(mktemp -d /tmp/tavrion-click-XXXXXX)
chmod 0777 "$work"  # the server's own user creates the database here
trap 'pkill -f "^$work/" 2>/dev/null || true; stop_xvfb 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work"/{update,install,program,fresh}

password=${ISC_PASSWORD:-$("$source_dir/scripts/firebird-server" password)}
printf '[database]\nserver = 127.0.0.1\npath = %s\nuser = sysdba\npassword = %s\n' \
  "$work/updates.fdb" "$password" >"$work/admin.ini"
admin() { "$build/admin/tavrion-admin" --ini "$work/admin.ini" "$@" >/dev/null; }

cp "$build/demo/quellix-demo-new" "$work/update/Quellix.exe"
head -c 1500000 /dev/urandom >"$work/update/blob.bin"
printf '설정\n' >"$work/update/설정.ini"
cp "$build/demo/quellix-demo-new" "$work/install/Quellix.exe"
printf 'first\n' >"$work/install/first.txt"
printf '새 버전\n' >"$work/notes.txt"
admin init
key_line=$("$build/admin/tavrion-admin" keygen "$work/release.pem" | grep '^release_keys = ')
admin publish --set 1 --sign "$work/release.pem" --version-from "$work/update/Quellix.exe" --notes "$work/notes.txt" \
  "$work"/update/*
admin publish --set 2 --sign "$work/release.pem" --version-from "$work/install/Quellix.exe" --notes "$work/notes.txt" \
  "$work"/install/*

# A name of its own: the hand-over ends every process named like the launcher.
launcher_name=tvr-click-$$
for folder in program fresh; do
  cp "$build/app/tavrion" "$work/$folder/$launcher_name"
  { cat "$work/admin.ini"; printf '[launcher]\n%s\n' "$key_line"; } >"$work/$folder/tavrion.ini"
done
cp "$build/demo/quellix-demo-old" "$work/program/Quellix.exe"

start_xvfb "$work/runtime"
export XDG_STATE_HOME=$work/state  # the launchers' logs
# Everything the launchers and the main programs print is kept to look for the password.
exec > >(tee "$work/output.log") 2>&1
status=0
drive "$work/program/$launcher_name" "$work/update" "" update 1 || status=1
drive "$work/fresh/$launcher_name" "$work/install" "" installation 6 || status=1
leftovers=$(find "$work/program" "$work/fresh" -name '.tavrion-*' ! -name .tavrion-folder.lock)
[[ -z $leftovers ]] || { echo "staging files left behind: $leftovers"; status=1; }
# Each start left its end in its folder's log and its report in the database.
grep -qs 'event=end outcome=updated before=".*" after="' "$work"/state/tavrion/program-*.log ||
  { echo "the update is not in the program folder's log"; status=1; }
grep -qs 'event=end outcome=installed ' "$work"/state/tavrion/fresh-*.log ||
  { echo "the installation is not in the fresh folder's log"; status=1; }
reports=$("$build/admin/tavrion-admin" --ini "$work/admin.ini" status --csv)
for outcome in updated installed; do
  grep -q ",\"$outcome\"," <<<"$reports" || { echo "no $outcome report: $reports"; status=1; }
done
if grep -rqF --exclude=tavrion.ini -- "$password" "$work/program" "$work/fresh" "$work/state" "$work/output.log"; then
  echo "the password was written into the program folder or printed"; status=1
fi
exit $status
