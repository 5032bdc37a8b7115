# Drives the launcher under Xvfb with xdotool as a person would; sourced by
# scripts/demo and the click-through end-to-end test.
#
#   start_xvfb RUNTIME_DIR [WxH] a private X server (default 1024x768); sets DISPLAY
#   drive LAUNCHER PUBLISHED SCREENSHOTS NAME FIRST
#     runs LAUNCHER, clicks through the offer and the download, saves
#     screenshots FIRST..FIRST+4 into SCREENSHOTS (empty: none), and checks
#     that every file of PUBLISHED arrived byte for byte beside LAUNCHER, that
#     the main program started with the start token and that the launcher
#     ended. Returns non-zero when any of that did not happen.

start_xvfb() {
  exec {xvfb_fd}< <(Xvfb -displayfd 1 -screen 0 "${2:-1024x768}x24" -nolisten tcp 2>/dev/null)
  xvfb_pid=$!
  local display_number
  read -r -u "$xvfb_fd" display_number
  export DISPLAY=:$display_number
  export XDG_RUNTIME_DIR=$1
  mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
  # A loaded machine may keep the new server from answering at once.
  local i
  for ((i = 0; i < 50; i++)); do
    xdotool getdisplaygeometry >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "Xvfb on $DISPLAY does not answer" >&2
  return 1
}

stop_xvfb() { kill "$xvfb_pid" 2>/dev/null || true; }

find_window() {  # find_window TITLE: waits up to 20 s for a mapped window
  timeout 20 xdotool search --sync --onlyvisible --name "$1" | tail -n1
}

shot() {  # shot FILE [WINDOW]: the screen inside the window's frame (boxes on top included), or all of it
  [[ -n $1 ]] || return 0
  if [[ -n ${2:-} ]]; then
    eval "$(xdotool getwindowgeometry --shell "$2")"
    import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$1"
  else
    import -window root "$1"
  fi
  echo "   screenshot: $1"
}

click_in() {  # click_in WINDOW X Y: clicks at a point of the window's client area
  eval "$(xdotool getwindowgeometry --shell "$1")"
  xdotool mousemove --sync $((X + $2)) $((Y + $3)) click 1
}

drive() {
  local launcher=$1 published=$2 screenshots=$3 name=$4 first=$5
  local folder shot_prefix=""
  folder=$(dirname "$launcher")
  [[ -n $screenshots ]] && shot_prefix=$screenshots/
  local started_before=0
  [[ -f $folder/quellix-started.log ]] && started_before=$(wc -l <"$folder/quellix-started.log")

  "$launcher" &
  local launcher_pid=$!
  disown  # the hand-over ends it with SIGKILL; bash need not announce that
  local window box main_window
  window=$(find_window '타브리온 실행프로그램') || { echo "   the launcher window did not appear"; return 1; }
  sleep 0.5
  echo "$first. start page: the launcher offers the $name"
  shot "${shot_prefix:+$shot_prefix$first-$name-start-page.png}" "$window"
  click_in "$window" 189 216  # btnGotoUpdate
  sleep 1
  echo "$((first + 1)). file list"
  shot "${shot_prefix:+$shot_prefix$((first + 1))-$name-file-list.png}" "$window"
  click_in "$window" 194 377  # btnDown
  # The completion box, captioned with the application title.
  box=$(find_window '^Tavrion$') || { echo "   no completion box"; return 1; }
  sleep 0.5
  echo "$((first + 2)). after the download, with the completion box"
  shot "${shot_prefix:+$shot_prefix$((first + 2))-$name-list-after-download.png}" "$window"
  shot "${shot_prefix:+$shot_prefix$((first + 3))-$name-completion-box.png}"
  # The box takes the keyboard focus when given it; Enter presses its OK button.
  xdotool windowfocus --sync "$box" key Return
  main_window=$(find_window '^Quellix ') || true
  sleep 0.5
  echo "$((first + 4)). the started main program"
  shot "${shot_prefix:+$shot_prefix$((first + 4))-$name-main-program.png}"
  for _ in $(seq 50); do kill -0 "$launcher_pid" 2>/dev/null || break; sleep 0.1; done

  local failures=0 file file_name state
  echo "   what happened:"
  for file in "$published"/*; do
    file_name=$(basename "$file")
    if cmp -s "$file" "$folder/$file_name"; then state=완료; else state="NOT WRITTEN"; failures=$((failures + 1)); fi
    printf '     %-14s %9d bytes  %s\n' "$file_name" "$(stat -c %s "$folder/$file_name" 2>/dev/null || echo 0)" "$state"
  done
  local started=0
  [[ -f $folder/quellix-started.log ]] && started=$(wc -l <"$folder/quellix-started.log")
  if ((started > started_before)); then
    echo "     main program started: $(tail -n1 "$folder/quellix-started.log" | cut -d' ' -f2-)"
  else
    echo "     main program: NOT STARTED"; failures=$((failures + 1))
  fi
  [[ -n $main_window ]] && echo "     main program window: $(xdotool getwindowname "$main_window")"
  if kill -0 "$launcher_pid" 2>/dev/null; then
    echo "     launcher: STILL RUNNING"; failures=$((failures + 1))
    kill -9 "$launcher_pid" 2>/dev/null || true
  else
    echo "     launcher: ended by its own hand-over"
  fi
  pkill -f "^$folder/Quellix.exe" 2>/dev/null || true
  return $((failures > 0))
}
