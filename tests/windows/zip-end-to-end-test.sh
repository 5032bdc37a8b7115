#!/usr/bin/env bash
# The deployment zip as an administrator uses it, in a fresh Wine prefix that
# has nothing a user's machine would not have (no font links, no test tools):
#   - unpacked as C:\Program Files\Quellix beside an older Quellix.exe, and
#     into an empty folder for a first installation;
#   - the zip's tavrion-admin.exe beside the zip's fbclient.dll creates the
#     database and the launchers' account and publishes an update and a first
#     installation with Korean names and notes;
#   - tavrion.ini filled in with only what the README names (server, path,
#     user, password), wire_crypt = Required and the role left as shipped;
#   - the update and the first installation through the zip's tavrion.exe,
#     driven by the keyboard, each file compared byte for byte;
#   - the launcher updating itself: a version whose files include tavrion.exe
#     and fbclient.dll replaces the running launcher and its client library;
#     the next start runs the new launcher and removes what the old one left.
# Screenshots at 96, 144 and 192 DPI go to $TAVRION_SCREENSHOTS/windows-zip.
#   zip-end-to-end-test.sh SOURCE_DIR BUILD_DIR ZIP
set -euo pipefail
source_dir=$1 build=$2 zip=$3
for tool in wine wineboot winepath Xvfb xdotool import unzip isql-fb; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
[[ -f $zip ]] || { echo "skipped: no $zip (scripts/package-windows makes it)"; exit 77; }
source "$source_dir/scripts/lib/click-through.sh"

screenshots=${TAVRION_SCREENSHOTS:-/tmp/tavrion-demo/screenshots}/windows-zip
mkdir -p "$screenshots"
work=$(mktemp -d /tmp/tavrion-zip-e2e-XXXXXX)
chmod 0777 "$work"  # the server's own user creates the database here
sysdba_password=${ISC_PASSWORD:-$("$source_dir/scripts/firebird-server" password)}
account=TVRZIP$$
cleanup() {
  for pid in $(cat "$work"/quellix-pids 2>/dev/null); do wine taskkill /f /pid "$pid" >/dev/null 2>&1 || true; done
  wineserver -k 2>/dev/null || true
  if [[ -e $work/updates.fdb ]]; then
    printf 'drop user %s;\ndrop database;\n' "$account" | ISC_USER=SYSDBA ISC_PASSWORD=$sysdba_password \
      isql-fb -q "127.0.0.1/3050:$work/updates.fdb" >/dev/null 2>&1 || true
  fi
  [[ -n ${xvfb_pid:-} ]] && stop_xvfb
  rm -rf "$work"
}
trap cleanup EXIT
# A display of its own, large enough for the window at 192 DPI.
start_xvfb "$work/runtime" 1600x1200

export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# A Korean Windows (ANSI code page 949), the desktops the shipped defaults are for.
korean() { env LC_ALL=ko_KR.UTF-8 "$@"; }
mkdir -p "$WINEPREFIX"
echo "== a fresh Wine prefix"
# One persistent Wine server for the whole run; it ends with the run.
wineserver -p
korean wineboot -i >/dev/null 2>&1
set_dpi() {
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1
}

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "   ok: $what"; else echo "   FAILED: $what"; failures=$((failures + 1)); fi
}
wait_for() {  # wait_for SECONDS COMMAND...
  local until=$((SECONDS + $1)); shift
  until "$@"; do ((SECONDS < until)) || return 1; sleep 0.1; done
}
ended() { ! kill -0 "$1" 2>/dev/null; }

echo "== the zip"
unzip -q "$zip" -d "$work/unzipped"
program_files=$(winepath -u 'C:\Program Files' 2>/dev/null)
program_files=${program_files%/}
desktop=$program_files/Quellix        # C:\Program Files\Quellix, the update
fresh=$program_files/Quellix-fresh    # an empty folder, the first installation
admin_folder=$(winepath -u 'C:\tavrion-admin' 2>/dev/null)
admin_folder=${admin_folder%/}
for folder in "$desktop" "$fresh"; do
  mkdir -p "$folder"
  # README, step 3: tavrion.exe, tavrion.ini, fbclient.dll and the licence folder.
  cp -r "$work/unzipped/tavrion/"{tavrion.exe,tavrion.ini,fbclient.dll,licence} "$folder/"
done
cp "$build/tests/windows/windows_stand_in_old.exe" "$desktop/Quellix.exe"
# README, step 1: the publishing tool with the client and a settings file of its own.
mkdir -p "$admin_folder"
cp "$work/unzipped/tavrion/"{tavrion-admin.exe,fbclient.dll} "$admin_folder/"
printf '[database]\r\nserver = 127.0.0.1\r\npath = %s\r\nuser = SYSDBA\r\npassword = "%s"\r\nwire_crypt = Required\r\n' \
  "$work/updates.fdb" "$sysdba_password" >"$admin_folder/admin.ini"
admin() {  # admin ARGUMENTS...: the zip's tavrion-admin.exe, run in its folder as the administrator would
  (cd "$admin_folder" && korean wine tavrion-admin.exe --ini admin.ini "$@") >"$work/admin.out" 2>&1 || {
    echo "   tavrion-admin $*:"; sed 's/^/     /' "$work/admin.out"; return 1
  }
}

echo "== publishing with the zip's tavrion-admin.exe"
launcher_password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
published=$admin_folder/published
mkdir -p "$published"/{update,install,next}
cp "$build/tests/windows/windows_stand_in_new.exe" "$published/update/Quellix.exe"
printf '새 지도\r\n' >"$published/update/안내.txt"
head -c 1500000 /dev/urandom >"$published/update/maps.dat"
cp "$build/tests/windows/windows_stand_in_new.exe" "$published/install/Quellix.exe"
printf '설치\r\n' >"$published/install/설치 안내.txt"
printf '퀄릭스 1.0.1.0\r\n- 새 지도\r\n' >"$admin_folder/notes.txt"
check "init" admin init
check "create-launcher-user $account" bash -c "printf '%s\r\n' '$launcher_password' | (cd '$admin_folder' && env LC_ALL=ko_KR.UTF-8 wine tavrion-admin.exe --ini admin.ini create-launcher-user $account) >'$work/admin.out' 2>&1"
check "publish set 1" admin publish --set 1 --version-from 'published\update\Quellix.exe' --notes notes.txt \
  'published\update\Quellix.exe' 'published\update\안내.txt' 'published\update\maps.dat'
check "publish set 2" admin publish --set 2 --version-from 'published\install\Quellix.exe' --notes notes.txt \
  'published\install\Quellix.exe' 'published\install\설치 안내.txt'

# README, step 2: the server, the database path and the launchers' account; the rest as shipped.
for folder in "$desktop" "$fresh"; do
  sed -i -e "s|^server = .*|server = 127.0.0.1\r|" -e "s|^path = .*|path = $work/updates.fdb\r|" \
    -e "s|^user = .*|user = $account\r|" -e "s|^password = .*|password = $launcher_password\r|" "$folder/tavrion.ini"
done
check "tavrion.ini keeps wire_crypt = Required and the launchers' role" \
  grep -q $'^wire_crypt = Required\r$' "$desktop/tavrion.ini"
grep -q $'^role = TAVRION_LAUNCHER\r$' "$desktop/tavrion.ini" || { echo "   FAILED: the zip's tavrion.ini names no launcher role"; failures=$((failures + 1)); }

starts() { [[ -f $1/quellix-started.log ]] && wc -l <"$1/quellix-started.log" || echo 0; }
same_files() {  # same_files PUBLISHED FOLDER
  local file
  for file in "$1"/*; do cmp -s "$file" "$2/$(basename "$file")" || { echo "   differs: $(basename "$file")"; return 1; }; done
}
token_started() { tail -n1 "$1/quellix-started.log" 2>/dev/null | grep -q ' @TAVRION@$'; }
remember_main_programs() { sed -n 's/^pid=\([0-9]*\).*/\1/p' "$1/quellix-started.log" 2>/dev/null >>"$work/quellix-pids" || true; }

gone() {  # gone PID WHAT: a failed step; the launcher goes, so that no later step meets its window
  echo "   FAILED: $2"; failures=$((failures + 1))
  kill "$1" 2>/dev/null || true
  wait_for 10 ended "$1" || true
}
# offer NAME FOLDER PUBLISHED DPI: tavrion.exe in FOLDER, the offer, Enter, the list, Enter, the completion box.
offer() {
  local name=$1 folder=$2 published=$3 dpi=$4 window box before launcher
  before=$(starts "$folder")
  set_dpi "$dpi"
  (cd "$folder" && exec env LC_ALL=ko_KR.UTF-8 wine tavrion.exe) &
  launcher=$!
  window=$(find_window '타브리온 실행프로그램') || { gone "$launcher" "no launcher window"; return; }
  sleep 0.5
  shot "$screenshots/$name-$dpi-1-start-page.png" "$window"
  xdotool windowfocus --sync "$window" key Return
  sleep 1
  shot "$screenshots/$name-$dpi-2-file-list.png" "$window"
  xdotool windowfocus --sync "$window" key Return
  box=$(find_window '^Tavrion$') || { gone "$launcher" "no completion box"; return; }
  sleep 0.5
  shot "$screenshots/$name-$dpi-3-completion-box.png" "$window"
  xdotool windowfocus --sync "$box" key Return
  check "the launcher ended" wait_for 30 ended "$launcher"
  kill "$launcher" 2>/dev/null || true  # one that did not (an error box) must not meet the next step
  check "every file arrived byte for byte" same_files "$published" "$folder"
  check "the new main program started with the token" wait_for 10 token_started "$folder"
  check "started once" test "$(starts "$folder")" -eq $((before + 1)) || true
  (( $(starts "$folder") == before + 1 )) || sed 's/^/     started: /' "$folder/quellix-started.log"
  remember_main_programs "$folder"
}

echo "== the update in C:\\Program Files\\Quellix (96 DPI)"
offer update "$desktop" "$published/update" 96
echo "== the first installation (144 DPI)"
offer installation "$fresh" "$published/install" 144

echo "== the launcher updating itself (192 DPI)"
# A new launcher and client library: the zip's own with bytes appended (an
# image's overlay, which Windows ignores), so that the files differ.
cp "$build/tests/windows/windows_stand_in_next.exe" "$published/next/Quellix.exe"
{ cat "$desktop/tavrion.exe"; printf 'launcher 2'; } >"$published/next/tavrion.exe"
{ cat "$desktop/fbclient.dll"; printf 'client 2'; } >"$published/next/fbclient.dll"
check "publish set 1 with tavrion.exe and fbclient.dll" admin publish --set 1 \
  --version-from 'published\next\Quellix.exe' 'published\next\Quellix.exe' 'published\next\tavrion.exe' \
  'published\next\fbclient.dll'
offer self-update "$desktop" "$published/next" 192
aside=$(find "$desktop" -maxdepth 1 -name '.tavrion-*' -printf '%f ' 2>/dev/null)
echo "   left beside it by the old launcher: ${aside:-nothing}"
check "no staging file is left" bash -c "! ls '$desktop'/.tavrion-*.new >/dev/null 2>&1"
# Wine lets go of an ended process's images a moment after the process is gone.
mapped() { grep -q -- "$(basename "$1")" /proc/[0-9]*/maps 2>/dev/null; }
for left in "$desktop"/.tavrion-*.old; do [[ -e $left ]] && wait_for 10 eval '! mapped "$left"'; done
echo "== the next start: up to date, handed over by the new launcher"
before=$(starts "$desktop")
(cd "$desktop" && exec env LC_ALL=ko_KR.UTF-8 wine tavrion.exe) &
launcher=$!
check "the launcher ended" wait_for 30 ended "$launcher"
started_since() { test "$(starts "$1")" -gt "$2"; }
check "the main program started once more" wait_for 10 started_since "$desktop" "$before"
remember_main_programs "$desktop"
check "the new launcher is in place" cmp -s "$published/next/tavrion.exe" "$desktop/tavrion.exe"
check "nothing of the old launcher is left" bash -c "! ls -A '$desktop' | grep -q '^\.tavrion-.*\.old$'"
for left in "$desktop"/.tavrion-*.old; do
  [[ -e $left ]] || continue
  echo "   $(basename "$left") is still mapped by: $(grep -l -- "$(basename "$left")" /proc/[0-9]*/maps 2>/dev/null | cut -d/ -f3 | xargs -r ps -o comm= -p | tr '\n' ' ')"
done
set_dpi 96

echo "Screenshots are in $screenshots."
exit $((failures > 0))
