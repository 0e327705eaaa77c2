#!/usr/bin/env bash
# The vantle command, installed into a scratch prefix and run as a user would:
# each trap that once gave a wrong file or a silent success, and each option.
#   test_command.sh BUILD_DIR COUNTER
# COUNTER is a library that counts the text the command asks the library about.
set -uo pipefail
build=$1 counter=$2
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null || exit 1
export LD_LIBRARY_PATH=$work/prefix/lib
V=$work/prefix/bin/vantle
cd "$work" || exit 1

passed=0 failed=0
check() { # NAME: the previous commands' verdict
  if [ "$1" = ok ]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $2"; fi
}
expect() { # NAME COMMAND...: succeeds
  local name=$1; shift
  if "$@"; then check ok "$name"; else check no "$name"; fi
}
run() { # STATUS COMMAND...: runs it with its output in out/err and checks the status
  local want=$1; shift
  "$@" >out 2>err
  local got=$?
  [ "$got" -eq "$want" ] || { echo "  $*: status $got, wanted $want; stderr: $(cat err)"; return 1; }
}
decodes() { "$V" draw "$1" /dev/null --format png 2>/dev/null; }
magic() { head -c 2 "$1" | od -An -tx1 | tr -d ' \n'; }

"$V" create in.png --width 200 --height 100 >/dev/null 2>&1 || { echo "cannot make the input"; exit 1; }

# Nothing on standard output, nothing at all on success; -v says what it wrote.
expect "success prints nothing" run 0 "$V" add in.png quiet.png hi
expect "success prints nothing (streams empty)" test ! -s out -a ! -s err
expect "-v says what was written, on standard error" run 0 "$V" -v add in.png loud.png hi
expect "-v message" grep -qx 'vantle: wrote loud.png' err
expect "-v leaves standard output alone" test ! -s out
"$V" -v add in.png /dev/stdout hi --format png >piped.png 2>/dev/null
expect "/dev/stdout gets the image and nothing else" cmp -s piped.png quiet.png

# An output name the library does not write is refused, unless --format says.
for name in out.gif out.tiff out.tga noext; do
  expect "$name is refused" run 2 "$V" add in.png "$name" hi
  expect "$name: the message says why" grep -q "cannot tell what to write to $name" err
  expect "$name is not written" test ! -e "$name"
done
expect "--format png writes a .gif name" run 0 "$V" add in.png forced.gif hi --format png
expect "--format png gives PNG bytes" test "$(magic forced.gif)" = 8950
expect "--format=jpeg" run 0 "$V" add in.png forced.tga hi --format=jpeg
expect "--format=jpeg gives JPEG bytes" test "$(magic forced.tga)" = ffd8

# Texts that start with '-', --, and --name=value.
expect "-- ends the options" run 0 "$V" add in.png dash.png -- -hello
expect "a --text value is never an option" run 0 "$V" draw in.png dash2.png --text -hello
expect "both draw the same" cmp -s dash.png dash2.png
"$V" add in.png eq1.png hi --size=40 && "$V" add in.png eq2.png hi --size 40
expect "--size=40 is --size 40" cmp -s eq1.png eq2.png

# Options the command does not use, and values out of range.
expect "--opacity does not apply to centered" run 2 "$V" centered in.png o.png hi --opacity 0.5
expect "the message names it" grep -q -- '--opacity does not apply to centered' err
expect "--width does not apply to add" run 2 "$V" add in.png o.png hi --width 5
for bad in 1.5 nan -0.1 x; do
  expect "--opacity $bad is refused" run 2 "$V" add in.png o.png hi --opacity "$bad"
  expect "--opacity $bad: the range is given" grep -q 'from 0 to 1' err
done
expect "a negative size is refused" run 2 "$V" add in.png o.png hi --size -3
expect "the size's range is given" grep -q 'from 1 to 100000' err
expect "an unknown gravity is refused" run 2 "$V" draw in.png o.png --text hi --gravity up
expect "an unknown option is refused" run 2 "$V" add in.png o.png hi --colr red
expect "--jobs for one file is refused" run 2 "$V" draw in.png o.png --text hi --jobs 4
expect "nothing was written by the refusals" test ! -e o.png

# Warnings: missing glyphs and text off the image; the file is still written.
expect "a missing glyph warns" run 0 "$V" draw in.png cjk.png --text "a中b"
expect "its warning, naming the file" grep -qx 'in.png: warning: 1 character has no glyph and is drawn as blank: 中' err
expect "one line for a text, each character once" run 0 "$V" draw in.png el.png --text "Καλημέρα"
expect "with their count" grep -qx 'in.png: warning: 7 characters have no glyph and are drawn as blanks: Κ α λ η μ έ ρ' err
expect "and the file is written" decodes cjk.png
# Each character is read a bounded number of times, however many are missing.
printf '中%.0s' $(seq 3000) >missing.txt
expect "many missing glyphs warn" run 0 env LD_PRELOAD="$counter" VANTLE_QUERY_BYTES=queried \
  "$V" draw in.png many.png --text "$(cat missing.txt)" --size 4
expect "reading the text once for the warning" test "$(cat queried)" -le "$(($(wc -c <missing.txt) * 2))"
expect "text off the image warns" run 0 "$V" draw in.png far.png --text far --offset 5000,5000
expect "its warning" grep -q 'warning: text "far" lies entirely outside the 200x100 image' err
expect "accented text draws without a warning" run 0 "$V" draw in.png fr.png --text "Café déjà vu €5"
expect "no warning" test ! -s err

# Failures say the system's reason.
expect "a missing input fails" run 1 "$V" add nothere.png o.png hi
expect "with the system's reason" grep -q 'cannot read file: nothere.png: No such file or directory' err
mkdir adir
expect "a directory input fails" run 1 "$V" add adir o.png hi
expect "and says so" grep -q 'Is a directory' err
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  cp in.png secret.png && chmod 600 secret.png && chmod 755 "$work"
  expect "an unreadable input fails" run 1 setpriv --reuid=65534 --regid=65534 --clear-groups "$V" add secret.png /tmp/x.png hi
  expect "with permission denied" grep -q 'Permission denied' err
else
  cp in.png secret.png && chmod 000 secret.png
  expect "an unreadable input fails" run 1 "$V" add secret.png o.png hi
  expect "with permission denied" grep -q 'Permission denied' err
fi

# draw: several texts, one decode and one encode; the same pixels as chained adds.
"$V" add in.png t1.png First && "$V" add t1.png t2.png Second --x 50 --y 40 --size 30 --color red
expect "draw with two texts" run 0 "$V" draw in.png two.png --text First --text Second --offset 50,40 --size 30 --color red
expect "equals two chained adds" cmp -s two.png t2.png
"$V" boxed in.png b1.png Box --x 20 --y 30 --box navy --padding 6
expect "a boxed text through draw" run 0 "$V" draw in.png b2.png --text Box --offset 20,30 --box navy --padding 6 --size 24
expect "equals boxed" cmp -s b1.png b2.png
expect "gravity, alignment, every option" run 0 "$V" draw in.png all.png --size 18 --text $'two\nlines' --gravity bottom-right --align center --offset 4,4 --opacity 0.5 --color '#0f0' --text top --gravity top --box white --padding 2
expect "and the file decodes" decodes all.png
expect "--box with --opacity draws" run 0 "$V" draw in.png o.png --text x --box red --opacity 0.5

# Where and in what colour the text lands, by its drawn pixels: the box of
# the pixels that differ from the corner's (ink_box FILE: left top right bottom).
ink_box() {
  /usr/bin/python3 -c '
import sys
from PIL import Image
im = Image.open(sys.argv[1]).convert("RGB")
bg = im.getpixel((0, 0)) if len(sys.argv) < 3 else tuple(map(int, sys.argv[2].split(",")))
w, h = im.size
xs = [x for x in range(w) for y in range(h) if im.getpixel((x, y)) != bg]
ys = [y for x in range(w) for y in range(h) if im.getpixel((x, y)) != bg]
print(min(xs), min(ys), max(xs) + 1, max(ys) + 1)' "$@"
}
near() { [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]; } # VALUE LOW HIGH
"$V" create black.png --width 200 --height 100 --background black
for g in top-left top top-right left center right bottom-left bottom bottom-right; do
  "$V" draw black.png "g-$g.png" --text HI --size 30 --gravity "$g" --offset 20,12
  read -r l t r b <<<"$(ink_box "g-$g.png")"
  case $g in *left) ok_x=$(near "$l" 20 24 && echo y) ;; *right) ok_x=$(near "$r" 176 180 && echo y) ;;
    *) ok_x=$(near $(((l + r) / 2)) 117 123 && echo y) ;; esac
  case $g in top*) ok_y=$(near "$t" 12 20 && echo y) ;; bottom*) ok_y=$(near "$b" 80 88 && echo y) ;;
    *) ok_y=$(near $(((t + b) / 2)) 58 66 && echo y) ;; esac
  expect "--gravity $g puts the text there ($l $t $r $b)" test "$ok_x$ok_y" = yy
done
"$V" draw black.png col.png --text H --size 40 --color '#0f0'
expect "--color is the colour of the fully covered pixels" sh -c "/usr/bin/python3 -c \"from PIL import Image; im = Image.open('col.png').convert('RGB'); assert (0, 255, 0) in [c for n, c in im.getcolors(99999)]\""
"$V" draw black.png al-r.png --text "$(printf 'WWWW\nI')" --size 30 --align right
"$V" draw black.png al-l.png --text "$(printf 'WWWW\nI')" --size 30 --align left
read -r _ _ r_all _ <<<"$(ink_box al-r.png)"
read -r l_all _ _ _ <<<"$(ink_box al-l.png)"
/usr/bin/python3 -c "
from PIL import Image
for name in ('al-r.png', 'al-l.png'):
    im = Image.open(name).convert('RGB'); w, h = im.size
    rows = [y for y in range(h) if any(im.getpixel((x, y)) != (0, 0, 0) for x in range(w))]
    split = rows[0] + (rows[-1] - rows[0]) * 2 // 3
    im.crop((0, split, w, h)).save(name.replace('.png', '-second.png'))
"
read -r _ _ r2 _ <<<"$(ink_box al-r-second.png 0,0,0)"
expect "--align right puts the short line at the right edge ($r2 of $r_all)" near "$r2" $((r_all - 3)) "$r_all"
read -r l2 _ _ _ <<<"$(ink_box al-l-second.png 0,0,0)"
expect "--align left puts it at the left edge ($l2 of $l_all)" near "$l2" "$l_all" $((l_all + 3))
for g in top-left bottom-right; do
  "$V" draw black.png "box-$g.png" --text X --size 20 --gravity "$g" --offset 0,0 --box red --padding 6
done
expect "the padded box meets the corner its gravity names" sh -c "/usr/bin/python3 -c \"from PIL import Image; a = Image.open('box-top-left.png').convert('RGB'); b = Image.open('box-bottom-right.png').convert('RGB'); assert a.getpixel((0, 0)) == (255, 0, 0) and b.getpixel((199, 99)) == (255, 0, 0) and a.getpixel((199, 99)) == (0, 0, 0)\""

# Captions that fit: a see-through box keeps its own opacity, the text its own.
"$V" create grey.png --width 120 --height 60 --background 100,100,100
"$V" draw grey.png seethrough.png --text i --size 20 --box 0,0,200 --box-opacity 0.5 --padding 6 --offset 0,0 --opacity 0.3
expect "--box-opacity blends the box" sh -c "/usr/bin/python3 -c \"from PIL import Image; im = Image.open('seethrough.png').convert('RGB'); assert im.getpixel((0, 0)) == (50, 50, 150), im.getpixel((0, 0))\""
expect "measure prints every metric" run 0 "$V" measure "A caption to wrap" --size 30 --wrap 120
expect "one name=value a line" sh -c "grep -c = out | grep -qx 9 && grep -qx 'lines=2' out && grep -qx 'pixel_height=30' out"
expect "measure --json" run 0 "$V" measure "Fit me in" --size 90 --fit 100x40 --json
expect "a JSON object of the metrics" /usr/bin/python3 -c "import json; m = json.load(open('out')); assert m['pixel_height'] < 90 and m['width'] <= 100 and m['height'] <= 40 and m['fits'] is True, m"
expect "measure --json: a text that does not fit" run 0 "$V" measure "Fit me in" --size 90 --fit 10x4 --min-size 30 --json
expect "says false" /usr/bin/python3 -c "import json; m = json.load(open('out')); assert m['fits'] is False and m['lines'] == 1, m"
expect "measure takes no percentages" run 2 "$V" measure x --size 5%
"$V" measure "W" --size 40 >plain.txt
"$V" measure "W" --size 40 --outline 3 >outlined.txt
expect "--outline widens the ink by its width" /usr/bin/python3 -c "
a = dict(l.strip().split('=') for l in open('plain.txt')); b = dict(l.strip().split('=') for l in open('outlined.txt'))
assert int(b['ink_right']) - int(b['ink_left']) == int(a['ink_right']) - int(a['ink_left']) + 6, (a, b)"
"$V" create wide.png --width 400 --height 200 --background black
"$V" create narrow.png --width 100 --height 50 --background black
for f in wide narrow; do
  "$V" draw $f.png pct-$f.png --text H --size 20% --offset 10%,10% --color white
done
read -r l1 t1 r1 b1 <<<"$(ink_box pct-wide.png)"
read -r l2 t2 r2 b2 <<<"$(ink_box pct-narrow.png)"
expect "percent sizes and offsets scale with the image ($l1 $t1 $r1 $b1 / $l2 $t2 $r2 $b2)" \
  sh -c "[ $((l1 / 4)) -ge $((l2 - 2)) ] && [ $((l1 / 4)) -le $((l2 + 2)) ] && [ $(((b1 - t1) / 4)) -ge $((b2 - t2 - 2)) ] && [ $(((b1 - t1) / 4)) -le $((b2 - t2 + 2)) ]"
expect "--wrap, --outline, --shadow, --angle and --tile draw" run 0 "$V" draw wide.png fx.png \
  --text "a caption long enough to wrap" --wrap 60% --outline 2 --outline-color red --shadow 3,3 --shadow-blur 2 \
  --shadow-color blue --shadow-opacity 0.8 --line-spacing 2 --letter-spacing 1 \
  --text mark --angle 30 --tile 20,10 --opacity 0.3
expect "and the file decodes" decodes fx.png
expect "a text partly outside warns" run 0 "$V" draw black.png part.png --text "far right" --gravity top-left --offset 180,10
expect "its warning" grep -q 'warning: text "far right" lies partly outside the 200x100 image' err
expect "a tiled text does not warn" run 0 "$V" draw black.png tiled.png --text "tile" --tile 0,0
expect "no warning" test ! -s err
expect "copies lying too deep are refused" run 1 "$V" draw black.png deep.png --text x --size 8 --tile 1,1 \
  --outline 100 --shadow 1,1 --shadow-blur 255
expect "with their numbers" grep -q '^vantle: .*tiled text too dense: copies 5x9 pixels apart .* lie up to [0-9]* deep (at most 64)' err
for bad in "--wrap -1" "--wrap 2000%" "--fit 10" "--fit 0x10" "--fit 10x0%" "--outline 101" "--shadow 1" \
    "--shadow-blur 256" "--shadow-opacity 2" "--box-opacity -1" "--angle x" "--angle nan" "--tile 1" "--tile -1,0" \
    "--line-spacing 4097" "--letter-spacing x" "--min-size 0" "--size 0%"; do
  # shellcheck disable=SC2086
  expect "$bad is refused" run 2 "$V" draw in.png o.png --text x $bad
done

# Each value is checked against its range.
for bad in "--size 0" "--size 100001" "--size 1x" "--opacity 1.01" "--opacity -0.1" "--padding -1" \
    "--padding 100001" "--offset 5,5x" "--offset 2147483648,0" "--offset ,5" "--color #ggg" "--color 256,0,0" \
    "--color 1,2" "--color 1,2,3," "--color 99999999999,0,0" "--align middle" "--gravity up"; do
  # shellcheck disable=SC2086
  expect "$bad is refused" run 2 "$V" draw in.png o.png --text x $bad
done
for good in "--size 1" "--size 100000" "--opacity 0" "--opacity 1" "--padding 0" "--offset -2147483648,2147483647" \
    "--color #0a0" "--color 255,255,255" "--align centre" "--gravity centre"; do
  # shellcheck disable=SC2086
  expect "$good is taken" run 0 "$V" draw in.png o.png --text x $good
done
expect "--jobs 0 is refused" run 2 "$V" draw --output-dir j0 --jobs 0 --text x in.png o.png
expect "--jobs 4097 is refused" run 2 "$V" batch jobs.txt --jobs 4097
expect "--shard 1/1 is refused" run 2 "$V" batch jobs.txt --shard 1/1
expect "--shard -1/2 is refused" run 2 "$V" batch jobs.txt --shard -1/2
cp in.png .dotfile
expect "a dot-file's stem is its whole name" run 0 "$V" draw --output-dir dots --format png --text x .dotfile in.png
expect "so its output is .dotfile.png" test -s dots/.dotfile.png

# Standard input and output, through memory.
expect "- in, - out" run 0 sh -c "'$V' draw - - --format png --text hi < in.png > mem.png"
"$V" draw in.png file.png --text hi
expect "the same bytes as files" cmp -s mem.png file.png
expect "- out needs --format" run 2 "$V" draw in.png - --text hi

# Colours.
for c in white '#fff' '#ffffff' 255,255,255 WHITE; do
  "$V" create "c-$c.png" --width 4 --height 4 --background "$c" 2>/dev/null
done
expect "colour forms agree" sh -c "cmp -s c-white.png 'c-#fff.png' && cmp -s c-white.png 'c-#ffffff.png' && cmp -s c-white.png c-255,255,255.png && cmp -s c-white.png c-WHITE.png"
expect "a bad colour is refused" run 2 "$V" create c.png --background 256,0,0

# Batches: a broken file in the middle, patterns, shards.
mkdir photos outdir
for i in 1 2 3 4 5; do cp in.png "photos/p$i.png"; done
echo broken > photos/p3.png
expect "--output-dir with a broken file exits 1" run 1 "$V" draw --output-dir outdir --text caption photos/p1.png photos/p2.png photos/p3.png photos/p4.png photos/p5.png --jobs 3
expect "every other file is written" sh -c 'ls outdir | sort | tr "\n" " " | grep -qx "p1.png p2.png p4.png p5.png "'
expect "the summary" grep -qx '4 written, 1 failed' err
expect "the failure with its reason" grep -q '^failed: photos/p3.png: cannot decode image photos/p3.png' err
expect "--output pattern" run 0 "$V" draw --output '{dir}/{stem}-c.{ext}' --text c photos/p1.png photos/p2.png
expect "names from the pattern" test -f photos/p1-c.png -a -f photos/p2-c.png
expect "--format changes the extension" run 0 "$V" draw --output-dir outdir --format jpeg photos/p1.png
expect "to .jpg" test "$(magic outdir/p1.jpg)" = ffd8

cat >jobs.txt <<'EOF'
# one draw per line
photos/p1.png "out 1.png" --text 'it'"'"'s "quoted"' --size 20
photos/p2.png out\ 2.png --text "a\"b" --gravity center

draw photos/p4.png out3.bmp --text three
photos/p5.png out4.jpg --text four --gravity bottom
photos/p1.png out5.png --text five
photos/p2.png out6.png --text six
EOF
printf '%s\n' 'photos/p1.png w1.png --text plain' 'photos/p2.png w2.png --text "Ωμέγα"' >warned.txt
expect "a batch with a warning" run 0 "$V" -v batch warned.txt --jobs 2
expect "names the job's file and line" grep -qx 'photos/p2.png (warned.txt:2): warning: 5 characters have no glyph and are drawn as blanks: Ω μ έ γ α' err
expect "and the summary counts it" grep -qx '2 written, 0 failed, 1 with warnings' err
expect "batch" run 0 "$V" batch jobs.txt --jobs 2
expect "a batch that went well says nothing" test ! -s err
rm -f "out 1.png" "out 2.png" out3.bmp out4.jpg out5.png out6.png
expect "batch -v" run 0 "$V" -v batch jobs.txt --jobs 2
expect "says its summary" grep -qx '6 written, 0 failed' err
expect "batch outputs" sh -c 'for f in "out 1.png" "out 2.png" out3.bmp out4.jpg out5.png out6.png; do [ -s "$f" ] || exit 1; done'
"$V" draw photos/p1.png direct1.png --text "it's \"quoted\"" --size 20
expect "quotes are split as a shell splits them" cmp -s "out 1.png" direct1.png
rm -f out*.png out3.bmp out4.jpg
for i in 0 1 2; do "$V" -v batch jobs.txt --shard "$i/3" --jobs 2 2>&1 | grep '^vantle: wrote' >>shards.txt; done
expect "three shards do every job exactly once" sh -c 'sort shards.txt | uniq -d | grep -q . && exit 1; [ "$(sort -u shards.txt | wc -l)" -eq 6 ]'
expect "a bad shard is refused" run 2 "$V" batch jobs.txt --shard 3/3
"$V" -v batch jobs.txt --shard 0/2 --jobs 1 2>&1 | sed -n 's/^vantle: wrote //p' >shard-order.txt
expect "a shard takes every other job, in order" sh -c 'printf "%s\n" "out 1.png" out3.bmp out5.png | cmp -s - shard-order.txt'
# Each shard makes only its own jobs' folders: the folders of the others'
# are not there yet, and a shard with no job makes none.
for i in 0 1 2 3; do
  expect "shard $i/4 with a folder for each output" run 0 "$V" draw --output 'by-input/{stem}/captioned.png' --shard "$i/4" --text x photos/p1.png photos/p2.png photos/p4.png
done
expect "every shard wrote its own" sh -c 'for f in p1 p2 p4; do [ -s "by-input/$f/captioned.png" ] || exit 1; done'
mkfifo pipe.png
printf '%s\n' 'photos/p1.png pipe.png --text x' 'photos/p2.png p.png --text y' >piped.txt
expect "a pipe as an output of many jobs is refused" run 2 "$V" batch piped.txt
expect "saying why" grep -q 'pipe.png is a pipe, which would hold up all 2 jobs' err
# A job file as a shell reads it: $'...' escapes, lines joined by a
# backslash, quotes across lines, \$ as a dollar sign.
cat >shellish.txt <<'EOF'
photos/p1.png s1.png --text $'two\nlines' --size 20
photos/p1.png s2.png \
  --text 'joined' --size 20
photos/p1.png s3.png --text "two
lines" --size 20
photos/p1.png s4.png --text "cost: \$5" --size 20
EOF
expect "a shell-like job file" run 0 "$V" batch shellish.txt
"$V" draw photos/p1.png d1.png --text "$(printf 'two\nlines')" --size 20
"$V" draw photos/p1.png d2.png --text joined --size 20
"$V" draw photos/p1.png d4.png --text 'cost: $5' --size 20
expect "\$'...' holds a two-line caption" cmp -s s1.png d1.png
expect "a backslash joins two lines" cmp -s s2.png d2.png
expect "a quote spans lines" cmp -s s3.png d1.png
expect "\\\$ is a dollar sign" cmp -s s4.png d4.png
# Each escape of $'...' gives its own byte: the warning for a character the
# font lacks names it.
escapes=(a:07 b:08 e:1b f:0c v:0b t:09 r:0d x1B:1b x1b:1b)
for i in "${!escapes[@]}"; do
  echo "photos/p1.png esc$i.png --text \$'a\\${escapes[i]%%:*}b'"
done >escapes.txt
expect "a job file of escapes" run 0 "$V" batch escapes.txt --jobs 1
for i in "${!escapes[@]}"; do
  [ "${escapes[i]#*:}" = 1b ] && continue
  expect "\\${escapes[i]%%:*} is byte ${escapes[i]#*:}" \
    grep -qx "photos/p1.png (escapes.txt:$((i + 1))): warning: 1 character has no glyph and is drawn as blank: \\\\x${escapes[i]#*:}" err
done
# \e, \x1B and \x1b give one byte, and so one warning for the three jobs.
expect "\\e, \\x1B and \\x1b are byte 1b" \
  grep -qx 'photos/p1.png (escapes.txt:3) and 2 other files: warning: 1 character has no glyph and is drawn as blank: \\x1b' err
"$V" draw photos/p1.png esc-direct.png --text $'a\eb' 2>/dev/null
expect "\\e draws as the shell's escape" cmp -s esc2.png esc-direct.png
cat >other-escapes.txt <<'EOF'
photos/p1.png esc-other.png --text $'a\qb\?\"\'\\'
EOF
expect "other escapes and a backslash that escapes nothing" run 0 "$V" batch other-escapes.txt
"$V" draw photos/p1.png esc-other-direct.png --text $'a\qb\?\"\'\\'
expect "are read as a shell reads them" cmp -s esc-other.png esc-other-direct.png
printf 'photos/p1.png n.png --text a\0b\n' >nul.txt
expect "a NUL byte is refused" run 2 "$V" batch nul.txt
expect "with its line" grep -q 'nul.txt:1: a NUL byte' err
printf '%s\n' 'photos/p1.png n.png --text x' "photos/p1.png n2.png --text \$'a\\x00b'" >nul2.txt
expect "so is \\x00" run 2 "$V" batch nul2.txt
expect "with its line too" grep -q 'nul2.txt:2: ' err
# Memory follows the text of the lines: 100,000 jobs planned in 400 MB.
mkdir -p many && for i in $(seq 1 100000); do echo "photos/p1.png many/o$i.png --text t"; done >many.txt
expect "100,000 lines in little memory" run 0 sh -c "ulimit -v 400000; '$V' batch many.txt --shard 0/100000"
expect "the one job of the shard" test -s many/o1.png -a ! -e many/o2.png
# A spreadsheet as a batch: a UTF-8 BOM, CRLF, quoted commas, doubled quotes
# and a caption across two lines; a bad row fails alone, with its line.
printf '\xef\xbb\xbfinput,output,text,size,gravity\r\nphotos/p1.png,c1.png,"Day 1, the ""harbour""",20,bottom\r\nphotos/p1.png,c2.png,"two\nlines",20,\r\nphotos/p2.png,c3.png,bad size,huge,\r\n' >table.csv
expect "a table as a batch" run 1 "$V" batch --csv table.csv
"$V" draw photos/p1.png e1.png --text 'Day 1, the "harbour"' --size 20 --gravity bottom
"$V" draw photos/p1.png e2.png --text "$(printf 'two\nlines')" --size 20
expect "quotes, commas and the option columns" cmp -s c1.png e1.png
expect "a caption across two lines" cmp -s c2.png e2.png
expect "the bad row fails alone" test ! -e c3.png
expect "with its line" grep -q '^failed: photos/p2.png: table.csv:5: --size must be a whole number' err
printf 'input,output,font\nphotos/p1.png,x.png,serif\n' >badheader.csv
expect "an unknown column is refused" run 2 "$V" batch --csv badheader.csv
expect "naming it" grep -q "no column can be called 'font'" err
for header in "input,output,text,size,size:two columns are called 'size'" \
    "input,output,input,text:two columns are called 'input'" \
    "input,output,text,color,colour:the columns 'color' and 'colour' are one option"; do
  printf '%s\nphotos/p1.png,twice.png,x,1,2\n' "${header%%:*}" >twice.csv
  expect "a header of ${header%%:*} is refused" run 2 "$V" batch --csv twice.csv
  expect "saying ${header#*:}" grep -q "twice.csv:1: ${header#*:}" err
done
expect "and nothing is written" test ! -e twice.png
echo 'photos/p1.png x.png --text "unfinished' >bad.txt
expect "an unfinished quote is a usage error with its line" run 2 "$V" batch bad.txt
expect "naming the line" grep -q 'bad.txt:1' err

# Outputs are planned before anything is decoded.
expect "a missing output folder is made" run 0 "$V" draw --output-dir made/deep --text c photos/p1.png photos/p2.png
expect "with the outputs in it" test -s made/deep/p1.png -a -s made/deep/p2.png
expect "two jobs writing one file are refused" run 2 "$V" draw --output same.png --text c photos/p1.png photos/p2.png
expect "naming both" grep -q 'same.png would be written twice: by the jobs of photos/p1.png and of photos/p2.png' err
expect "and nothing is written" test ! -e same.png
# Two names that meet once the links on them are followed as the write
# follows them: a link to a file not there yet, a chain of links, a target
# read from the link's own folder, an absolute one.
mkdir -p meet/sub
ln -s t.png meet/dangling.png
ln -s sub/../chain.png meet/first.png && ln -s sub/end.png meet/chain.png
ln -s ../t.png meet/sub/up.png
ln -s "$work/meet/abs.png" meet/absolute.png
for pair in "meet/dangling.png meet/t.png" "meet/first.png meet/sub/end.png" "meet/sub/up.png meet/t.png" \
    "meet/sub/up.png meet/dangling.png" "meet/absolute.png meet/abs.png" "meet/first.png meet/chain.png"; do
  read -r a b <<<"$pair"
  rm -f meet/t.png meet/sub/end.png meet/abs.png
  printf '%s\n' "photos/p1.png $a --text a" "photos/p2.png $b --text b" >meet.txt
  expect "$a and $b are one file" run 2 "$V" batch meet.txt
  expect "$a and $b: refused, naming it" grep -q 'would be written twice: by the jobs of photos/p1.png and of photos/p2.png' err
done
expect "and nothing is written through the links" sh -c '! ls meet meet/sub | grep -q -e "^t.png" -e "^end.png" -e "^abs.png"'
printf '%s\n' "photos/p1.png meet/dangling.png --text a" "photos/p2.png meet/first.png --text b" >apart.txt
expect "links to two files are two outputs" run 0 "$V" batch apart.txt
expect "written where the links lead" test -L meet/dangling.png -a -L meet/first.png
expect "the first" decodes meet/t.png
expect "the end of the chain" decodes meet/sub/end.png
mkdir linked && ln -s p2.png linked/p1.png
expect "--output-dir over a folder of such links" run 2 "$V" draw --output-dir linked --text c photos/p1.png photos/p2.png
expect "is refused too" grep -q 'linked/p2.png would be written twice: by the jobs of photos/p1.png and of photos/p2.png' err
expect "with nothing written" test ! -e linked/p2.png
cp -r photos originals
ln -s photos photolink
expect "an output that is an input is refused" run 2 "$V" draw --output-dir photolink --text c photos/p1.png photos/p2.png
expect "saying how to replace inputs" grep -q 'is an input of this run: give --in-place' err
expect "a shorthand's too" run 2 "$V" add photos/p1.png photolink/p1.png hi
expect "the inputs are untouched" diff -r photos originals
expect "--in-place replaces them" run 0 "$V" draw --output-dir photos --in-place --text c photos/p1.png photos/p2.png
expect "with the text on them" sh -c '! cmp -s photos/p1.png originals/p1.png'
expect "whole" decodes photos/p1.png
cp originals/* photos/
expect "standard output is one job's" run 2 "$V" draw --output '-' --format png --text c photos/p1.png photos/p2.png
expect "an empty --output-dir is refused" run 2 "$V" draw --output-dir '' --text c photos/p1.png
expect "an empty --output is refused" run 2 "$V" draw --output '' --text c photos/p1.png
long=$(printf 'n%.0s' $(seq 1 300))
expect "a name too long fails, not cut" run 1 "$V" draw --output "{dir}/$long-{name}" --text c photos/p1.png photos/p2.png
expect "with the system's reason" grep -q 'File name too long' err
expect "and nothing written under a cut name" sh -c '! ls photos | grep -q nnnn'

# --skip-existing: a rerun does only what is not there yet.
rm -rf resume && mkdir resume
"$V" draw in.png resume/p1.png --text c
expect "--skip-existing" run 0 "$V" -v draw --output-dir resume --skip-existing --text c photos/p1.png photos/p2.png photos/p4.png
expect "counts what it skipped" grep -qx '2 written, 0 failed, 1 skipped' err
# In a shard, the outputs tested are those of the shard's own jobs: job 1 of
# the file is the shard's first, and only job 3's output is there already.
rm -rf resume && mkdir resume && echo kept >resume/o0.png && echo kept >resume/o3.png
for i in 0 1 2 3; do echo "photos/p1.png resume/o$i.png --text c"; done >resume.txt
expect "--skip-existing in a shard" run 0 "$V" -v batch resume.txt --shard 1/2 --skip-existing
expect "writes the shard's missing output" decodes resume/o1.png
expect "and skips the shard's existing one" sh -c 'grep -qx kept resume/o3.png && grep -qx "1 written, 0 failed, 1 skipped" err'

# A line takes the options of a draw that concern its own jobs, and the ones
# that divide the whole batch are refused with its line.
echo kept >resume/line.png && echo kept >resume/row.png && echo kept >resume/row0.png
printf '%s\n' 'photos/p1.png resume/line.png --text c --skip-existing' 'photos/p1.png resume/new.png --text c' >skipline.txt
expect "--skip-existing in a line" run 0 "$V" -v batch skipline.txt
expect "leaves that line's output alone" sh -c 'grep -qx kept resume/line.png && grep -qx "1 written, 0 failed, 1 skipped" err'
printf 'input,output,text,skip-existing\nphotos/p1.png,resume/row.png,c,1\nphotos/p1.png,resume/row0.png,c,0\n' >skip.csv
expect "a skip-existing column" run 0 "$V" batch --csv skip.csv
expect "skips the rows that say so" sh -c 'grep -qx kept resume/row.png && ! grep -qx kept resume/row0.png'
cp photos/p1.png mine.png && cp photos/p2.png theirs.png
printf '%s\n' 'mine.png mine.png --text c --in-place' 'theirs.png theirs.png --text c' >inplace.txt
expect "a line without --in-place may not replace its input" run 2 "$V" batch inplace.txt
expect "saying so" grep -q 'theirs.png is an input of this run: give --in-place' err
printf '%s\n' 'mine.png mine.png --text c --in-place' 'photos/p2.png other.png --text c' >inplace.txt
expect "--in-place in a line" run 0 "$V" batch inplace.txt
expect "replaces that line's input" sh -c '! cmp -s mine.png photos/p1.png'
cp photos/p1.png mine.png
printf 'input,output,text,in-place\nmine.png,mine.png,c,1\n' >inplace.csv
expect "an in-place column" run 0 "$V" batch --csv inplace.csv
expect "replaces the row's input" sh -c '! cmp -s mine.png photos/p1.png'
for option in "--shard 0/2" "--jobs 2"; do
  printf '%s\n' 'photos/p1.png resume/a.png --text c' "--output-dir resume/in-line $option photos/p1.png photos/p2.png photos/p4.png photos/p5.png --text x" >divided.txt
  expect "$option in a line is refused" run 2 "$V" batch divided.txt
  expect "$option: saying why, with the line" sh -c "grep -q -- '${option% *} is an option of the whole batch: give it to vantle batch, not in a line' err && grep -q 'in divided.txt, line 2' err"
  expect "$option: nothing is written" test ! -e resume/in-line -a ! -e resume/a.png
done

# Where nothing is given, a text is 10 pixels from an edge and 0 from a centre.
"$V" centered in.png centred-a.png hi
expect "--gravity center is centred" run 0 "$V" draw in.png centred-b.png --text hi --gravity center
expect "exactly as centered centres" cmp -s centred-a.png centred-b.png
# The British spelling is the same word, for --gravity and for --align.
for option in --gravity --align; do
  "$V" draw in.png "${option#--}-center.png" --text "$(printf 'WWWW\nI')" $option center
  "$V" draw in.png "${option#--}-centre.png" --text "$(printf 'WWWW\nI')" $option centre
  expect "$option centre is $option center" cmp -s "${option#--}-center.png" "${option#--}-centre.png"
done
expect "an option with no text is refused" run 2 "$V" draw in.png o.png --size 30
expect "naming it" grep -q -- '--size is an option of a text, and no --text follows it' err

# Failures say the system's reason; names cannot forge lines.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  mkdir -m 555 readonly && chmod 755 "$work"
  expect "a write refused" run 1 setpriv --reuid=65534 --regid=65534 --clear-groups "$V" draw in.png readonly/o.png --text x
  expect "says why" grep -q 'failed to write image to readonly/o.png: Permission denied' err
fi
printf 'broken' >"$(printf 'x\nfailed: forged.png')"
expect "a failing job with a line feed in its name" run 1 "$V" draw --output-dir forged --text x "$(printf 'x\nfailed: forged.png')" photos/p1.png
expect "shows it escaped" grep -q 'failed: x\\x0afailed: forged.png: cannot decode' err
expect "and forges no line" sh -c '! grep -q "^failed: forged" err'

# Installed anywhere, the command finds its library without help.
expect "runs without LD_LIBRARY_PATH" env -u LD_LIBRARY_PATH "$V" --version

# Ctrl-C: the workers stop; no temporary file, no half-written output.
"$V" create big.png --width 2500 --height 2500 >/dev/null 2>&1
mkdir slow
for i in $(seq 1 300); do echo "big.png slow/o$i.png --text WWW$i --size 1200 --text MMM --size 1200 --gravity bottom"; done >slow.txt
"$V" batch slow.txt --jobs 2 >/dev/null 2>slow.err &
pid=$!
sleep 1.5
kill -INT "$pid"
wait "$pid"
status=$?
expect "an interrupted batch exits 130" test "$status" -eq 130
expect "and says so" grep -q 'interrupted' slow.err
expect "no temporary file is left" sh -c '! ls -a slow | grep -q vantle'
expect "every output there is whole" sh -c 'for f in slow/*; do [ -e "$f" ] || continue; "'"$V"'" draw "$f" /dev/null --format png || exit 1; done'

# Workers: by default as many as the CPUs the process may run on; a worker
# that cannot be started is said, and an interrupt signals only the workers
# that did start (never kill(-1, ...), which as this user would reach every
# process it may signal). The sentinel takes SIGINT back, which a background
# job of a script starts without.
expect "--jobs follows the affinity mask" run 0 taskset -c 0,1 "$V" -v draw --output-dir outdir --text c photos/p1.png photos/p2.png photos/p4.png
expect "two workers" grep -qx 'vantle: 2 workers' err
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null && unshare --pid --fork --mount-proc true 2>/dev/null; then
  mkdir -m 777 forkfail && chmod 755 "$work"
  for i in $(seq 1 100); do echo "big.png forkfail/o$i.png --text WWW$i --size 1200"; done >forkfail.txt
  as_nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"
  others=$(ps -o pid= -u 65534 | wc -l)
  unshare --pid --fork --mount-proc sh -c "
    $as_nobody perl -e '\$SIG{INT} = \"DEFAULT\"; sleep 60' & sentinel=\$!
    $as_nobody prlimit --nproc=$((others + 3)) '$V' batch forkfail.txt --jobs 4 2>forkfail.err & batch=\$!
    sleep 1; kill -INT \$batch; wait \$batch
    kill -0 \$sentinel && echo alive >sentinel.txt; kill \$sentinel" 2>/dev/null
  expect "a failed fork is said" grep -q 'cannot start worker 2 of 4: Resource temporarily unavailable' forkfail.err
  expect "the batch still ran and was interrupted" grep -q 'interrupted' forkfail.err
  expect "an unrelated process of the same user lives" test -s sentinel.txt
else
  echo "skipped: the failed-fork check needs root, setpriv and PID namespaces"
fi

# A file-size limit fails each job with its reason; the batch goes on.
mkdir -p limited
expect "jobs over a file-size limit fail" run 1 sh -c "ulimit -f 16; '$V' draw --output-dir limited --jobs 2 --exact --text x big.png photos/p1.png"
expect "each with the system's reason" grep -q 'failed: big.png: failed to write image to limited/big.png: File too large' err
expect "and the others are written" test -s limited/p1.png

# --in-place: every name is an input, each replaced by its own drawing, and
# the originals keep their EXIF (upright with the pixels) unless --strip.
/usr/bin/python3 -c '
from PIL import Image
for name, orientation in (("a", 6), ("b", 1)):
    exif = Image.Exif()
    exif[0x0112], exif[0x010F], exif[0x0132] = orientation, "Maker", "2026:05:04 03:02:01"
    Image.new("RGB", (60, 40), (20, 90, 160)).save(name + ".jpg", exif=exif.tobytes(), icc_profile=b"profile" * 20)
'
cp a.jpg a0.jpg && cp b.jpg b0.jpg && cp a.jpg s.jpg
"$V" draw --keep-exif --text hi a0.jpg a-ref.jpg && "$V" draw --keep-exif --text hi b0.jpg b-ref.jpg
expect "--in-place takes every name as an input" run 0 "$V" draw --in-place --text hi a.jpg b.jpg
expect "a is its own drawing" cmp -s a.jpg a-ref.jpg
expect "b is its own drawing, not a's" cmp -s b.jpg b-ref.jpg
expect "the EXIF stays, upright with the pixels" /usr/bin/python3 -c "
from PIL import Image
a, b = Image.open('a.jpg'), Image.open('b.jpg')
assert a.size == (40, 60) and a.getexif()[0x0112] == 1 and a.getexif()[0x010F] == 'Maker', a.getexif()
assert b.getexif()[0x0132] == '2026:05:04 03:02:01' and a.info['icc_profile'] == b'profile' * 20"
expect "--in-place --strip" run 0 "$V" draw --in-place --strip --text hi s.jpg
expect "drops EXIF and profile" /usr/bin/python3 -c "
from PIL import Image
s = Image.open('s.jpg'); assert not s.getexif() and 'icc_profile' not in s.info"
expect "an export still drops the EXIF" run 0 "$V" draw --text hi a0.jpg export.jpg
expect "no EXIF in the export" /usr/bin/python3 -c "from PIL import Image; assert not Image.open('export.jpg').getexif()"
expect "--in-place of one name twice is refused" run 2 "$V" draw --in-place --text hi b.jpg ./b.jpg
expect "--in-place of standard input is refused" run 2 "$V" draw --in-place --text hi -

# --size N% is a share of the shorter side: portrait and landscape alike.
"$V" create wide.png --width 300 --height 100 && "$V" create tall.png --width 100 --height 300
for shape in wide tall; do
  "$V" draw --text Hi --size 20% --gravity center $shape.png $shape-pct.png
  "$V" draw --text Hi --size 20 --gravity center $shape.png $shape-px.png
  expect "--size 20% of the $shape picture is 20 pixels" cmp -s $shape-pct.png $shape-px.png
done

# A warning is said once per run, naming the first file and how many share it.
mkdir -p many && for i in 1 2 3 4 5; do cp in.png many/m$i.png; done
expect "five files with one warning" run 0 "$V" draw --output-dir many-out --jobs 3 --text "a中" many/m1.png many/m2.png many/m3.png many/m4.png many/m5.png
expect "one line for all five" test "$(grep -c warning err)" = 1
expect "naming the first and the count" grep -qx 'many/m1.png and 4 other files: warning: 1 character has no glyph and is drawn as blank: 中' err
expect "in one process too" run 0 "$V" draw --in-place --text "a中" --text "b中" many/m1.png many/m2.png
expect "one line for both texts and files" grep -qx 'many/m1.png and 1 other file: warning: 1 character has no glyph and is drawn as blank: 中' err

# --fields: texts name fields of each input; a missing one is empty and
# warns once per text; without --fields braces are text.
/usr/bin/python3 -c '
from PIL import Image, TiffImagePlugin
for name, make, model in (("f1", "Canon", "Canon EOS R5"), ("f2", "Phonemaker", "Pixel 9")):
    exif = Image.Exif()
    exif[0x0112], exif[0x010F], exif[0x0110] = 6, make, model
    exif[0x8769] = {0x9003: "2026:05:04 03:02:01", 0x829A: TiffImagePlugin.IFDRational(1, 125)}
    Image.new("RGB", (400, 300), (20, 90, 160)).save(name + ".jpg", exif=exif.tobytes())
'
every='{name}|{stem}|{ext}|{width}x{height}|{date} {time}|{camera}|{exif:ExposureTime}|{exif:Model}|{{}}'
expect "--fields fills every field" run 0 "$V" draw --fields --text "$every" --size 12 --wrap 290 f1.jpg fields1.png
expect "quietly" test ! -s err
"$V" draw --text 'f1.jpg|f1|jpg|300x400|2026-05-04 03:02|Canon EOS R5|1/125|Canon EOS R5|{}' --size 12 --wrap 290 f1.jpg typed1.png
expect "as if typed, upright, the make not repeated" cmp -s fields1.png typed1.png
"$V" draw --fields --text '{camera}' f2.jpg fields2.png && "$V" draw --text 'Phonemaker Pixel 9' f2.jpg typed2.png
expect "make and model" cmp -s fields2.png typed2.png
"$V" draw --no-orient --fields --text '{width}x{height}' f1.jpg stored.png && "$V" draw --no-orient --text '300x400' f1.jpg stored-typed.png
expect "{width} and {height} are upright even when the pixels are not" cmp -s stored.png stored-typed.png
expect "a missing field" run 0 "$V" draw --output-dir fields-out --fields --text 'by {exif:Artist}' --text '{date}' f1.jpg f2.jpg
expect "warns once for the text, on every file" grep -qx 'f1.jpg and 1 other file: warning: text "by {exif:Artist}" names what the file does not say, drawn empty: {exif:Artist}' err
expect "and only for it" test "$(grep -c warning err)" = 1
"$V" draw --text 'by ' --text '2026-05-04' f1.jpg empty-typed.jpg
expect "drawn empty" cmp -s fields-out/f1.jpg empty-typed.jpg
"$V" draw --text '{date}' f1.jpg literal.png && "$V" draw --fields --text '{{date}}' f1.jpg escaped.png
expect "without --fields braces are text" cmp -s literal.png escaped.png
expect "a name that is no field is refused" run 2 "$V" draw --fields --text '{dates}' f1.jpg x.png
expect "naming it" grep -q 'names no field {dates}' err
expect "a lone brace is refused" run 2 "$V" draw --fields --text 'a { b' f1.jpg x.png
printf '%s\n' "f1.jpg batch-f1.png --text '{camera}'" >fields.txt
expect "in batch lines" run 0 "$V" batch --fields fields.txt
"$V" draw --text 'Canon EOS R5' f1.jpg batch-typed.png
expect "filled" cmp -s batch-f1.png batch-typed.png
printf 'input,output,text,box-opacity\nf2.jpg,csv-f2.png,{camera},0.5\n' >fields.csv
expect "in CSV rows" run 0 "$V" batch --csv --fields fields.csv
"$V" draw --text 'Phonemaker Pixel 9' --box-opacity 0.5 f2.jpg csv-typed.png
expect "filled" cmp -s csv-f2.png csv-typed.png

# The README's gallery: each command line it shows draws, without a warning,
# the picture committed beside it.
/usr/bin/python3 - "$source_dir/README.md" >gallery.txt <<'PY'
import re, sys
text = open(sys.argv[1]).read().split("### Gallery", 1)[1].split("\n## ", 1)[0]
for block in re.findall(r"```sh\n(vantle draw photo\.jpg [^`]*)```", text):
    print(block.replace("\\\n", " ").strip())
PY
expect "the README shows six gallery pictures" test "$(wc -l <gallery.txt)" = 6
cp "$source_dir/docs/gallery/photo.jpg" photo.jpg
while read -r line; do
  name=${line#vantle draw photo.jpg }; name=${name%%.jpg *}
  eval "set -- ${line#vantle }"
  expect "gallery: $name draws" run 0 "$V" "$@"
  expect "gallery: $name without a warning" test ! -s err
  expect "gallery: $name is the committed picture" cmp -s "$name.jpg" "$source_dir/docs/gallery/$name.jpg"
  expect "gallery: $name is at most 150 KB" test "$(stat -c %s "$source_dir/docs/gallery/$name.jpg")" -le 153600
done <gallery.txt

# WebP in and out: lossy at 90 unless asked, lossless kept as it came, from
# and to pipes, in batches; --lossless is WebP's alone.
kind() { head -c 16 "$1" | tail -c 4; } # the first chunk: "VP8 ", "VP8L" or "VP8X"
expect "a .webp output" run 0 "$V" draw in.png lossy.webp --text hi
expect "is a WebP" test "$(head -c 4 lossy.webp)$(head -c 12 lossy.webp | tail -c 4)" = RIFFWEBP
expect "a lossy one" test "$(kind lossy.webp)" = 'VP8 '
expect "--quality 20" run 0 "$V" draw in.png low.webp --text hi --quality 20
expect "makes a smaller file" test "$(wc -c <low.webp)" -lt "$(wc -c <lossy.webp)"
expect "--lossless" run 0 "$V" draw in.png exact.webp --text hi --lossless
expect "is a lossless WebP" test "$(kind exact.webp)" = VP8L
"$V" draw in.png exact.png --text hi
expect "a lossless WebP reads back to the very pixels" sh -c "'$V' draw exact.webp back.png && cmp -s back.png exact.png"
expect "drawn on, a lossless WebP stays lossless" run 0 "$V" draw exact.webp again.webp --text more --gravity bottom
expect "again VP8L" test "$(kind again.webp)" = VP8L
"$V" draw exact.png again.png --text more --gravity bottom
expect "with the very pixels drawn" sh -c "'$V' draw again.webp again-back.png && cmp -s again-back.png again.png"
expect "WebP through pipes" sh -c "'$V' draw - - --format webp --text x <lossy.webp >piped.webp"
expect "as it came" test "$(kind piped.webp)" = 'VP8 '
expect "--format webp names the outputs .webp" run 0 "$V" draw --output-dir outdir --format webp --text w photos/p1.png
expect "outdir/p1.webp" test "$(kind outdir/p1.webp)" = 'VP8 '
printf '%s\n' 'exact.webp batch.webp --text b --lossless' >webp-jobs.txt
expect "a batch writes WebP" run 0 "$V" batch webp-jobs.txt
expect "batch.webp is lossless" test "$(kind batch.webp)" = VP8L
expect "--lossless is refused for a PNG" run 2 "$V" draw in.png nope.png --text hi --lossless
expect "the message says why" grep -q -- '--lossless is for WebP: nope.png is written as png' err
expect "--quality with --lossless is refused" run 2 "$V" draw in.png nope.webp --text hi --lossless --quality 50
expect "the message says so" grep -q 'give --quality or --lossless, not both' err
expect "nothing was written" test ! -e nope.png -a ! -e nope.webp
echo 'RIFF....WEBPVP8 broken' >broken.webp
expect "a broken WebP fails" run 1 "$V" draw broken.webp nope.png --text hi
expect "with the reason" grep -q 'cannot decode image broken.webp (' err

# Animations: a GIF or animated WebP to .gif or .webp is captioned on every
# frame, its frames, delays, loop count and transparency kept; to a still
# format it gives its first frame, with a warning unless --first-frame.
/usr/bin/python3 - <<'PY'
from PIL import Image, ImageDraw
frames = []
for k in range(6):
    frame = Image.new("RGBA", (80, 60), (0, 0, 0, 0))
    draw = ImageDraw.Draw(frame)
    draw.rectangle((0, 0, 79, 44), fill=(40, 90 + 20 * k, 160, 255))
    draw.ellipse((5 + 8 * k, 5, 25 + 8 * k, 25), fill=(250, 200, 0, 255))
    frames.append(frame)
frames[0].save("clip.gif", save_all=True, append_images=frames[1:], duration=[30, 40, 50, 60, 70, 80], loop=3)
frames[0].save("clip.webp", save_all=True, append_images=frames[1:], duration=[30, 40, 50, 60, 70, 80], loop=2,
               lossless=True)
PY
frames_of() { # FILE: frame count, loop and delays, as Pillow reads them
  /usr/bin/python3 -c '
import sys
from PIL import Image
im = Image.open(sys.argv[1])
delays = []
for k in range(im.n_frames):
    im.seek(k)
    im.load()
    delays.append(im.info["duration"])
print(im.n_frames, im.info.get("loop"), *delays)' "$1"
}
expect "an animated GIF captioned" run 0 "$V" draw clip.gif clip-out.gif --text 'Hi' --gravity bottom --size 12 --offset 0,2
expect "without a warning" test ! -s err
expect "keeps frames, loop and delays" test "$(frames_of clip-out.gif)" = "$(frames_of clip.gif)"
expect "its pixels above the caption unchanged, transparency too, on every frame" /usr/bin/python3 -c '
from PIL import Image
a, b = Image.open("clip.gif"), Image.open("clip-out.gif")
drawn = 0
for k in range(a.n_frames):
    a.seek(k); b.seek(k)
    x, y = a.convert("RGBA"), b.convert("RGBA")
    assert x.crop((0, 0, 80, 40)).tobytes() == y.crop((0, 0, 80, 40)).tobytes(), k
    drawn += x.tobytes() != y.tobytes()
assert drawn == a.n_frames, drawn'
expect "an animated WebP captioned" run 0 "$V" draw clip.webp clip-out.webp --text 'Hi' --gravity bottom --size 12
expect "keeps frames, loop and delays" test "$(frames_of clip-out.webp)" = "$(frames_of clip.webp)"
expect "a lossless WebP stays lossless" /usr/bin/python3 -c '
from PIL import Image
a, b = Image.open("clip.webp"), Image.open("clip-out.webp")
for k in range(a.n_frames):
    a.seek(k); b.seek(k)
    assert a.crop((0, 0, 80, 40)).tobytes() == b.crop((0, 0, 80, 40)).tobytes(), k'
expect "a GIF to WebP" run 0 "$V" draw clip.gif gif-to.webp --text 'Hi'
expect "keeps frames and delays" test "$(frames_of gif-to.webp | cut -d" " -f1,3-)" = "$(frames_of clip.gif | cut -d" " -f1,3-)"
expect "through pipes with --format gif" sh -c "'$V' draw - - --format gif --text 'Hi' --gravity bottom --size 12 --offset 0,2 <clip.gif >piped.gif"
expect "the same bytes as to a file" cmp -s piped.gif clip-out.gif
expect "--output-dir --format gif names them .gif" run 0 "$V" draw --output-dir anims --format gif --text x clip.webp
expect "anims/clip.gif" test "$(frames_of anims/clip.gif | cut -d" " -f1)" = 6
printf '%s\n' "clip.gif batch-clip.gif --text 'Hi' --gravity bottom --size 12 --offset 0,2" >anim-jobs.txt
expect "batch captions animations" run 0 "$V" batch anim-jobs.txt
expect "as draw does" cmp -s batch-clip.gif clip-out.gif
expect "batch --first-frame" run 0 "$V" batch --first-frame anim-jobs.txt
expect "writes the first frame alone" test "$(frames_of batch-clip.gif | cut -d" " -f1)" = 1
printf 'input,output,text,first-frame\nclip.gif,csv-first.gif,Hi,1\nclip.gif,csv-all.gif,Hi,0\n' >anim.csv
expect "a first-frame column" run 0 "$V" batch --csv anim.csv
expect "takes the first frame where it says 1" test "$(frames_of csv-first.gif | cut -d" " -f1),$(frames_of csv-all.gif | cut -d" " -f1)" = 1,6
expect "percentages are of the screen" run 0 "$V" draw clip.gif pct.gif --text 'Hi' --gravity bottom --size 20% --offset 0,3%
"$V" draw clip.gif pct-px.gif --text 'Hi' --gravity bottom --size 12 --offset 0,2
expect "so 20% of 60 is 12" cmp -s pct.gif pct-px.gif
expect "to a PNG, the first frame" run 0 "$V" draw clip.gif first.png --text 'Hi'
expect "with a warning" grep -q "clip.gif: warning: an animation gives its first frame to a png file: name the output .gif or .webp to caption every frame, or give --first-frame" err
expect "--first-frame" run 0 "$V" draw clip.gif first-asked.png --text 'Hi' --first-frame
expect "without it" test ! -s err
"$V" draw clip.gif frame0.png --first-frame && "$V" draw frame0.png first-drawn.png --text 'Hi'
expect "the first frame as it always was, the same bytes" sh -c 'cmp -s first.png first-asked.png && cmp -s first.png first-drawn.png'
expect "--first-frame to a GIF" run 0 "$V" draw clip.gif one.gif --text 'Hi' --first-frame
expect "is one frame" test "$(frames_of one.gif | cut -d" " -f1)" = 1
expect "a PNG to a GIF is a GIF of one frame" run 0 "$V" draw in.png still.gif --text 'Hi'
expect "still.gif" test "$(head -c 6 still.gif)$(frames_of still.gif | cut -d" " -f1)" = GIF89a1
cp clip.gif ./-
expect "a PNG piped in to a GIF, beside a file named -" sh -c "'$V' draw - piped-still.gif --format gif --text 'Hi' <in.png"
expect "is the PNG's drawing" cmp -s piped-still.gif still.gif
rm -f ./-
expect "--lossless is refused for a GIF" run 2 "$V" draw clip.gif nope.gif --text hi --lossless
expect "saying why" grep -q -- '--lossless is for WebP: nope.gif is written as gif' err
expect "the shorthands write no GIF" run 2 "$V" add clip.gif nope.gif hi
expect "nor take --format gif" run 2 "$V" add clip.gif nope.png hi --format gif
expect "nothing was written" test ! -e nope.gif -a ! -e nope.png
head -c 300 clip.gif >cut.gif
expect "a GIF cut short fails" run 1 "$V" draw cut.gif nope.gif --text hi
expect "with its reason, and nothing written" sh -c 'grep -q "cannot decode" err && test ! -e nope.gif'

# Photos stream from the decoder through the drawing into the writer. Each
# option set writes the bytes the whole canvas gives (what goes to standard
# output is drawn whole), one file at a time and from batch's workers; an
# orientation to apply takes the whole path. A PNG streams to a JPEG as a
# JPEG does, its transparency flattened band by band.
/usr/bin/python3 -c '
from PIL import Image
for name, orientation, quality, sub in (("st-a", 1, 88, 2), ("st-b", 6, 70, 0), ("st-c", 1, 95, 1)):
    exif = Image.Exif()
    exif[0x0112], exif[0x010F], exif[0x0132] = orientation, "Maker", "2026:05:04 03:02:01"
    size = (333, 211)
    bands = (Image.linear_gradient("L").resize(size), Image.effect_noise(size, 40), Image.radial_gradient("L").resize(size))
    Image.merge("RGB", bands).save(name + ".jpg", quality=quality, subsampling=sub, exif=exif.tobytes(),
                                   icc_profile=b"profile" * 20)
    if name != "st-c":
        photo = Image.merge("RGBA", bands + (Image.radial_gradient("L").resize(size),)) if orientation == 1 else Image.merge("RGB", bands)
        photo.save(name + ".png", exif=exif.tobytes(), icc_profile=b"profile" * 20)
'
stream_sets=(
  "--text hi"
  "--fields --text {camera}_{date} --size 6% --gravity bottom-right --offset 2%,3%"
  "--text exact --exact"
  "--text q --quality 60"
  "--text s --subsampling 444"
  "--text s --subsampling 422 --quality 80"
  "--text s --subsampling 420 --quality 90"
  "--keep-exif --text kept"
  "--strip --text stripped"
  "--no-orient --text as-stored"
  "--text t --angle 30 --tile 10,10 --opacity 0.4 --outline 1"
  "--text b --box red --box-opacity 0.5 --padding 3 --background blue"
  "--text wrapped-caption --wrap 20% --shadow 2,2 --shadow-blur 1 --text second --gravity top"
)
same=0 differ=0 n=0
: >stream-jobs.txt
for input in st-a.jpg st-b.jpg st-c.jpg st-a.png st-b.png; do
  for opts in "${stream_sets[@]}"; do
    n=$((n + 1))
    # shellcheck disable=SC2086 # the set's words, split as written
    "$V" draw "$input" "st-$n.jpg" $opts && "$V" draw "$input" - --format jpeg $opts >"st-$n-whole.jpg"
    if cmp -s "st-$n.jpg" "st-$n-whole.jpg"; then same=$((same + 1)); else differ=$((differ + 1)); echo "  $input $opts: differs"; fi
    echo "$input st-$n-batch.jpg $opts" >>stream-jobs.txt
  done
done
expect "streamed photos give the whole canvas's bytes ($same of $n)" test "$differ" -eq 0 -a "$same" -eq "$n"
expect "a batch of them on three workers" run 0 "$V" batch stream-jobs.txt --jobs 3
expect "gives the same bytes" sh -c "for i in \$(seq $n); do cmp -s st-\$i.jpg st-\$i-batch.jpg || exit 1; done"
expect "an opened photo written as a GIF" run 0 "$V" draw st-a.jpg st-a.gif --text hi
expect "is the photo read whole" sh -c "'$V' draw - st-a-whole.gif --text hi <st-a.jpg && cmp -s st-a.gif st-a-whole.gif"
"$V" create flat.jpg --width 4000 --height 4000 >/dev/null
low=1000
until (ulimit -v "$low"; "$V" --help >/dev/null 2>&1); do low=$((low + 250)); done
expect "a streamed photo needs no room for its canvas" run 0 sh -c "ulimit -v $((low + 30000)); '$V' draw flat.jpg flat-out.jpg --text hi --size 10%"
expect "drawn whole, it would" run 1 sh -c "ulimit -v $((low + 30000)); '$V' draw flat.jpg - --format jpeg --text hi --size 10% >flat-whole.jpg"
expect "which gives the same bytes" sh -c "'$V' draw flat.jpg - --format jpeg --text hi --size 10% | cmp -s - flat-out.jpg"
"$V" create flat.png --width 4000 --height 4000 >/dev/null
expect "a PNG streamed to a JPEG needs none either" run 0 sh -c "ulimit -v $((low + 30000)); '$V' draw flat.png flat-png-out.jpg --text hi --size 10%"
expect "whose bytes are the whole canvas's" sh -c "'$V' draw flat.png - --format jpeg --text hi --size 10% | cmp -s - flat-png-out.jpg"
mkdir -p limited-stream
expect "a streamed photo over the limit fails" run 1 sh -c "ulimit -f 16; '$V' draw flat.jpg limited-stream/flat.jpg --text x"
expect "with the system's reason too" grep -qx 'vantle: failed to write image to limited-stream/flat.jpg: File too large' err
expect "and leaves nothing" test ! -e limited-stream/flat.jpg

# Versions and help.
expect "--version" run 0 "$V" --version
expect "names both versions" grep -qE '^vantle [0-9]+\.[0-9]+\.[0-9]+ \(library [0-9]+\.[0-9]+\.[0-9]+\)$' out
expect "--help" run 0 "$V" --help
expect "lists commands and exit codes" sh -c 'grep -q "batch JOBFILE" out && grep -q "exit status: 0 success, 1 a file failed, 2 a usage error" out'
expect "help draw" run 0 "$V" help draw
expect "tells draw's options" grep -q -- '--gravity WHERE' out
expect "help of no command" run 2 "$V" help nothing
expect "no arguments is a usage error" run 2 "$V"
expect "demo" run 0 "$V" demo demo-dir
expect "demo pictures" sh -c 'for f in card.png captioned.png labelled.jpg watermarked.bmp; do [ -s "demo-dir/$f" ] || exit 1; done'
expect "demo prints nothing" test ! -s out -a ! -s err

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
