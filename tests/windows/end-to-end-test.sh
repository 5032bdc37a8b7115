#!/usr/bin/env bash
# tavrion.exe under Wine against the local Firebird server, through the
# cross-built client library, driven by the keyboard as a user would:
#   - an up-to-date main program (running beforehand, and ended) is started
#     with the token, and the launcher ends without ever mapping its window;
#   - the update offer, Enter, the list, Enter, every file byte for byte, the
#     completion box, the new main program started, the launcher ended (96 DPI);
#   - the first installation, the same way (144 DPI);
#   - an unreachable server: the "Application Error" box and exit code 1.
# Screenshots of each step go to $TAVRION_SCREENSHOTS (default: the demo's
# folder, /tmp/tavrion-demo/screenshots/windows).
#   end-to-end-test.sh SOURCE_DIR BUILD_DIR FBCLIENT_DLL
# Needs WINEPREFIX and a display (DISPLAY, or Xvfb here).
set -euo pipefail
source_dir=$1 build=$2 dll=$3
for tool in wine Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
[[ -f $dll ]] || { echo "no client library at $dll (scripts/build-fbclient-windows builds it)"; exit 1; }
source "$source_dir/scripts/lib/click-through.sh"

screenshots=${TAVRION_SCREENSHOTS:-/tmp/tavrion-demo/screenshots}/windows
mkdir -p "$screenshots"
work=$(mktemp -d /tmp/tavrion-wine-e2e-XXXXXX)
chmod 0777 "$work"  # the server's own user creates the database here
cleanup() {
  # The stand-ins this run started, by their Windows process ids.
  for pid in $(cat "$work"/*/quellix-started.log 2>/dev/null | sed -n 's/^pid=\([0-9]*\).*/\1/p'); do
    wine taskkill /f /pid "$pid" >/dev/null 2>&1 || true
  done
  set_dpi 96
  [[ -n ${xvfb_pid:-} ]] && stop_xvfb
  rm -rf "$work"
}
trap cleanup EXIT
[[ -n ${DISPLAY:-} ]] || start_xvfb "$work/runtime"

set_dpi() {  # the screen's DPI for Wine programs started from now on
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1
}

password=${ISC_PASSWORD:-$("$source_dir/scripts/firebird-server" password)}
ini() {  # ini PORT: settings for the launchers and the publishing tool
  printf '[database]\nserver = 127.0.0.1\nport = %s\npath = %s\nuser = sysdba\npassword = %s\nencoding = UTF-8\n\n[launcher]\nstart_token = @TAVRION@\n' \
    "$1" "$work/updates.fdb" "$password"
}
stand_in_old=$build/tests/windows/windows_stand_in_old.exe
stand_in_new=$build/tests/windows/windows_stand_in_new.exe

echo "== publishing on the server"
mkdir -p "$work"/{tools,update,install}
cp "$build/admin/tavrion-admin.exe" "$work/tools/"
cp "$dll" "$work/tools/fbclient.dll"
ini 3050 >"$work/tools/admin.ini"
admin() { wine "$work/tools/tavrion-admin.exe" --ini "Z:$work/tools/admin.ini" "$@" >/dev/null; }
cp "$stand_in_new" "$work/update/Quellix.exe"
head -c 1500000 /dev/urandom >"$work/update/blob.bin"
printf 'level=2\r\n' >"$work/update/settings.ini"
cp "$stand_in_new" "$work/install/Quellix.exe"
printf 'first\r\n' >"$work/install/first.txt"
printf '퀄릭스 1.0.1.0\n- 새 지도\n' >"$work/notes.txt"
admin init
admin publish --set 1 --version-from "Z:$work/update/Quellix.exe" --notes "Z:$work/notes.txt" \
  "Z:$work/update/Quellix.exe" "Z:$work/update/blob.bin" "Z:$work/update/settings.ini"
admin publish --set 2 --version-from "Z:$work/install/Quellix.exe" --notes "Z:$work/notes.txt" \
  "Z:$work/install/Quellix.exe" "Z:$work/install/first.txt"

# A name of its own: the hand-over ends every process named like the launcher.
launcher_name=tvr-e2e-$$.exe
folder_with() {  # folder_with NAME PORT [MAIN-PROGRAM]: a program folder with the launcher
  local folder=$work/$1
  mkdir -p "$folder"
  cp "$build/app/tavrion.exe" "$folder/$launcher_name"
  cp "$dll" "$folder/fbclient.dll"
  ini "$2" >"$folder/tavrion.ini"
  [[ -z ${3:-} ]] || cp "$3" "$folder/Quellix.exe"
  echo "$folder"
}
starts() { [[ -f $1/quellix-started.log ]] && wc -l <"$1/quellix-started.log" || echo 0; }
wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds
  local until=$((SECONDS + $1)); shift
  until "$@"; do ((SECONDS < until)) || return 1; sleep 0.1; done
}
ended() { ! kill -0 "$1" 2>/dev/null; }
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "   ok: $what"; else echo "   FAILED: $what"; failures=$((failures + 1)); fi
}
token_started() { tail -n1 "$1/quellix-started.log" 2>/dev/null | grep -q ' @TAVRION@$'; }
same_files() {  # same_files PUBLISHED FOLDER
  local file
  for file in "$1"/*; do cmp -s "$file" "$2/$(basename "$file")" || { echo "   differs: $(basename "$file")"; return 1; }; done
}
no_window() { ! xdotool search --onlyvisible --name '타브리온 실행프로그램' >/dev/null 2>&1; }

set_dpi 96
echo "== up to date, with the main program running"
folder=$(folder_with uptodate 3050 "$stand_in_new")
wine "$folder/Quellix.exe" &
running=$!
wait_for 20 test "$(starts "$folder")" -ge 1 || true
wine "$folder/$launcher_name" &
launcher=$!
mapped=0 deadline=$((SECONDS + 60))
until ended "$launcher" || ((SECONDS > deadline)); do
  no_window || mapped=1
  sleep 0.05
done
wait_for 20 ended "$launcher" || true
check "the running main program was ended" wait_for 10 ended "$running"
check "the main program was started again with the token" wait_for 10 token_started "$folder"
check "the launcher ended" ended "$launcher"
check "the launcher never mapped its window" test "$mapped" -eq 0

# drive NAME FOLDER PUBLISHED DPI: the offer, Enter, the list, Enter, the completion box.
drive_offer() {
  local name=$1 folder=$2 published=$3 dpi=$4 window box started_before
  started_before=$(starts "$folder")
  set_dpi "$dpi"
  wine "$folder/$launcher_name" &
  local launcher=$!
  window=$(find_window '타브리온 실행프로그램') || { echo "   FAILED: no launcher window"; failures=$((failures + 1)); return; }
  sleep 0.5
  shot "$screenshots/$name-$dpi-1-start-page.png" "$window"
  xdotool windowfocus --sync "$window" key Return
  sleep 1
  shot "$screenshots/$name-$dpi-2-file-list.png" "$window"
  xdotool windowfocus --sync "$window" key Return
  box=$(find_window '^Tavrion$') || { echo "   FAILED: no completion box"; failures=$((failures + 1)); return; }
  sleep 0.5
  shot "$screenshots/$name-$dpi-3-after-download.png" "$window"
  shot "$screenshots/$name-$dpi-4-completion-box.png"
  xdotool windowfocus --sync "$box" key Return
  check "the launcher ended" wait_for 20 ended "$launcher"
  check "every file arrived byte for byte" same_files "$published" "$folder"
  check "the new main program started with the token" wait_for 10 token_started "$folder"
  check "started once more" test "$(starts "$folder")" -eq $((started_before + 1))
  sleep 0.5
  shot "$screenshots/$name-$dpi-5-main-program.png"
}

echo "== the update (96 DPI)"
drive_offer update "$(folder_with program 3050 "$stand_in_old")" "$work/update" 96
echo "== the first installation (144 DPI)"
drive_offer installation "$(folder_with fresh 3050)" "$work/install" 144
set_dpi 96

echo "== an unreachable server"
folder=$(folder_with unreachable 1 "$stand_in_old")
wine "$folder/$launcher_name" &
launcher=$!
if box=$(find_window '^Application Error$'); then
  sleep 0.5
  shot "$screenshots/unreachable-96-application-error.png" "$box"
  xdotool windowfocus --sync "$box" key Return
  status=0
  wait "$launcher" || status=$?
  check "the launcher ended with exit code 1" test "$status" -eq 1
else
  echo "   FAILED: no Application Error box"; failures=$((failures + 1))
fi
check "the main program was not started" test "$(starts "$folder")" -eq 0

echo "== the log and the reports"
# Each launcher logs into the user's %LOCALAPPDATA%\Tavrion, one file per folder.
logged() {  # logged FOLDER PATTERN: a line of that folder's log holds PATTERN
  grep -hF -- "$(basename "$work")\\\\$1\"" "$WINEPREFIX"/drive_c/users/*/AppData/Local/Tavrion/*.log 2>/dev/null |
    grep -q -- "$2"
}
check "the hand-over is logged" logged uptodate 'event=end outcome=handed-over'
check "the update is logged" logged program 'event=end outcome=updated before="1.0.0.0" after="1.0.1.0"'
check "the installation is logged" logged fresh 'event=pass completed files=2'
check "the unreachable server's failure is logged" logged unreachable 'event=failure shown="Unable to complete'
reports=$(wine "$work/tools/tavrion-admin.exe" --ini "Z:$work/tools/admin.ini" status --csv 2>/dev/null | tr -d '\r')
for outcome in handed-over updated installed; do
  check "the $outcome start is reported" grep -q ",\"$outcome\"," <<<"$reports"
done

echo "Screenshots are in $screenshots."
exit $((failures > 0))
