#!/usr/bin/env bash
# Window smoke test under a private Xvfb: the page shows in a 1280x840 window, a second launch hands its
# package path to the page, an extension panel in a frame reaches no command, closing the window during
# an import asks first ("Annuler" keeps it, waiting closes it once the import ends) and the program ends with 0.
set -u
exe=$1
work=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT

Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
[[ -s "$work/display" ]] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }

mkdir -m 700 "$work/run"
export DISPLAY=":$(head -1 "$work/display")" DBUS_SESSION_BUS_ADDRESS=disabled: NO_AT_BRIDGE=1
export XDG_RUNTIME_DIR="$work/run" HOME="$work"
mkdir "$work/données"
printf 'date;temp\n' >"$work/données/relevé 1.csv"
export NVS_SMOKE_DROP_FILE="$work/données/relevé 1.csv"
export NVS_SMOKE_SAVE_FILE="$work/données/export.csv"
timeout 90 "$exe" "$work/shot.png" >"$work/out.txt" 2>"$work/err.txt"
code=$?
grep '^SMOKE' "$work/out.txt"
fail() { echo "FAIL: $*"; echo "--- stdout"; cat "$work/out.txt"; echo "--- stderr"; cat "$work/err.txt"; exit 1; }

[[ $code -eq 0 ]] || fail "exit code $code"
grep -q '^SMOKE exit 0$' "$work/out.txt" || fail "window did not close cleanly"
grep -q '^SMOKE size 1280x840$' "$work/out.txt" || fail "window size"
grep -q '"ready":"Command nope not found"' "$work/out.txt" || fail "bridge did not answer"
grep -q '"inline":false' "$work/out.txt" || fail "inline script ran"
grep -q '"main":true' "$work/out.txt" || fail "page script did not run"
grep -q '^SMOKE second-launch-exit 0$' "$work/out.txt" || fail "second launch"
grep -q '"received":\["rel/Relevé.NVS"\]' "$work/out.txt" || fail "package path not received"
grep -q "\"type\":\"enter\",\"paths\":\[\"$NVS_SMOKE_DROP_FILE\"\]" "$work/out.txt" || fail "drag enter event without the path"
grep -q "\"type\":\"drop\",\"paths\":\[\"$NVS_SMOKE_DROP_FILE\"\],\"position\":{\"x\":" "$work/out.txt" || fail "drop event"
grep -q "^SMOKE recorded $NVS_SMOKE_DROP_FILE\$" "$work/out.txt" || fail "dropped path not recorded"
grep -q '^SMOKE dialog Nivaloe | Continuer ?$' "$work/out.txt" || fail "native question box"
grep -q '^SMOKE answer .*"answer":true' "$work/out.txt" || fail "answer of the question box"
grep -q '^SMOKE answer .*"location":"nvs://localhost/index.html".*"opened":"null"' "$work/out.txt" ||
  fail "the page left its origin or opened a window"
grep -q "^SMOKE saved \"saved\":\"$NVS_SMOKE_SAVE_FILE\"}\$" "$work/out.txt" || fail "save dialog answer"
grep -q '^SMOKE panel "panel":{"bridge":"undefined","inline":false,"handler":' "$work/out.txt" ||
  fail "the panel frame got the bridge or ran an inline script"
grep -q '"parentBridge":"blocked"' "$work/out.txt" || fail "the panel reached into the page"
grep -q '"attempts":\["answered eCommand panel_sans_jeton not allowed by ACL","answered eCommand panel_jeton_vide not allowed by ACL","answered eCommand panel_jeton_devine not allowed by ACL","answered eCommand plugin:dialog|message not allowed by ACL"\]' "$work/out.txt" ||
  fail "the panel's calls were not refused"
grep -q '^SMOKE commands nope$' "$work/out.txt" || fail "a command other than the page's own reached the program"
grep -q '^SMOKE joint "joint":{"args":"{\\"a\\":1,\\"content\\":{\\"$texte_joint\\":0}}","bytes":8500000,"head":"é;1\\né;","main":true}$' "$work/out.txt" ||
  fail "the joined text did not reach the program whole"
grep -q '^SMOKE joint-octets "jointOctets":{"args":"{\\"payload\\":{\\"point_id\\":\\"p\\",\\"bytes\\":{\\"$octets_joints\\":0}}}","octets":3000000,"head":\[0,7,14,21,28,35\],"sum":382499168,"main":true}$' "$work/out.txt" ||
  fail "the joined bytes did not reach the program whole"
grep -q '^SMOKE closing-question La page lit encore un fichier.' "$work/out.txt" || fail "no question while the page reads a file"
grep -q '^SMOKE page-kept yes$' "$work/out.txt" || fail "answering Annuler to the page closed the window"
[[ $(grep -c '^SMOKE closing-question La page lit encore un fichier.' "$work/out.txt") -eq 2 ]] ||
  fail "the page was not asked once the import ended"
grep -q '^SMOKE closing-question Un import est en cours…' "$work/out.txt" || fail "no question when closing during an import"
grep -q '^SMOKE kept yes$' "$work/out.txt" || fail "answering Annuler closed the window"
grep -q '^SMOKE still-open-while-busy yes$' "$work/out.txt" || fail "the window closed before the import ended"
[[ $(stat -c %s "$work/shot.png") -gt 2000 ]] || fail "snapshot missing"
cp "$work/shot.png" "${NVS_SMOKE_SHOT:-/dev/null}" 2>/dev/null
echo "window smoke: 1 passed, 0 failed"
