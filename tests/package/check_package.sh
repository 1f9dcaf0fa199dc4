#!/usr/bin/env bash
# Builds the Debian package from a build tree's install rules, checks it with
# lintian, installs it into a throw-away dpkg root and runs the installed
# programs and data from there: tessarine --version, a transcription with the
# installed demo model (the same text as the build tree's tessarine gives),
# the menu entry and AppStream validation, both manual pages rendered without
# warnings, and the bash completion.
#
#   check_package.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package check: $*" >&2; exit 1; }

# gzip rather than the release's xz: the same package, made in a fraction of the time.
cpack -G DEB -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}
echo "package: $(basename "$deb"), $(du -k "$deb" | cut -f1) KiB"

# lintian: errors fail the check; warnings are shown.
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian reports errors"; }
cat "$work/lintian.log"

# Dependencies: the shared libraries' packages come from dpkg-shlibdeps, and
# every QML module the windows import is there too.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libqt6core6 libqt6gui6 libpulse0 libcurl4 libsndfile1; do
  [[ $depends == *"$lib "* || $depends == *"$lib," || $depends == *"$lib" ]] || fail "Depends lacks $lib"
done
while read -r module; do
  pkg="qml6-module-$(tr 'A-Z.' 'a-z-' <<<"$module")"
  [[ $depends == *"$pkg"* ]] || fail "the windows import $module but Depends lacks $pkg"
done < <(grep -rhoE '^import (Qt[A-Za-z0-9_.]+)' "$source_dir/app/ui" --include='*.qml' | awk '{print $2}' | sort -u)

# A throw-away dpkg root: the package's files land there and nowhere else.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends --force-not-root -i "$deb" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg could not install the package"; }
dpkg --root="$root" -s vesperly | grep -q '^Status: install ok installed' || fail "dpkg does not list vesperly as installed"
zcat "$root/usr/share/doc/vesperly/changelog.Debian.gz" | sed -n 1p | grep -qF "($(dpkg-deb -f "$deb" Version))" ||
  fail "the changelog's last entry is not the package's version"

usr=$root/usr
version=$(dpkg-deb -f "$deb" Version)
[[ "$("$usr/bin/tessarine" --version)" == "tessarine ${version%-*}" ]] ||
  fail "the installed tessarine does not print the package's version"

sample=$source_dir/models/testset/00.wav
installed_text=$("$usr/bin/tessarine" transcribe --threads 2 --models "$usr/share/vesperly/models/corvel-tdt-0.6b-v3" "$sample")
built_text=$("$build/tools/tessarine/tessarine" transcribe --threads 2 --models "$source_dir/models/corvel-tdt-0.6b-v3" "$sample")
echo "transcribed: $installed_text"
[[ -n $installed_text ]] || fail "the installed tessarine transcribed nothing"
[[ $installed_text == "$built_text" ]] || fail "installed and built tessarine differ: '$installed_text' vs '$built_text'"

# One id for the menu entry, the icons and the AppStream data.
id=$(sed -n 's:.*<id>\(.*\)</id>.*:\1:p' "$usr"/share/metainfo/*.metainfo.xml)
[[ -n $id ]] || fail "no AppStream id"
[[ -f $usr/share/metainfo/$id.metainfo.xml ]] || fail "the metainfo file is not named after its id $id"
desktop=$usr/share/applications/$id.desktop
[[ -f $desktop ]] || fail "no menu entry $id.desktop"
grep -qx "Icon=$id" "$desktop" || fail "the menu entry's icon is not $id"
[[ -f $usr/share/icons/hicolor/scalable/apps/$id.svg ]] || fail "no scalable icon $id.svg"
desktop-file-validate "$desktop" || fail "invalid menu entry"
appstreamcli validate --no-net "$usr/share/metainfo/$id.metainfo.xml" || fail "invalid AppStream data"

# Manual pages: rendered, every warning of groff and man counted as a failure.
for page in vesperly tessarine; do
  file=$usr/share/man/man1/$page.1.gz
  [[ -f $file ]] || fail "no manual page $page(1)"
  MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$file" >"$work/$page.txt" 2>"$work/$page.err" ||
    { cat "$work/$page.err" >&2; fail "man could not render $page(1)"; }
  [[ ! -s $work/$page.err ]] || { cat "$work/$page.err" >&2; fail "$page(1) renders with warnings"; }
  grep -q "EXIT STATUS" "$work/$page.txt" || fail "$page(1) has no EXIT STATUS section"
done

# Bash completion: the installed script completes commands, subcommands and list values.
completion=$usr/share/bash-completion/completions/tessarine
[[ -f $completion ]] || fail "no bash completion"
COMPLETION=$completion bash --norc --noprofile -c '
  set -u
  source /usr/share/bash-completion/bash_completion
  source "$COMPLETION"
  complete_line() {
    COMP_LINE=$1; COMP_POINT=${#COMP_LINE}
    read -ra COMP_WORDS <<<"$COMP_LINE"
    [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()
    _tessarine tessarine "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    echo "${COMPREPLY[*]}"
  }
  status=0
  while IFS="|" read -r line expected; do
    got=$(complete_line "$line")
    [[ $got == "$expected" ]] || { echo "completing \"$line\": got \"$got\", expected \"$expected\"" >&2; status=1; }
  done <<TABLE
tessarine tr|transcribe
tessarine models |fetch serve run inspect --help
tessarine models f|fetch
tessarine models fetch --repo corvelV|corvelV3 corvelV2
tessarine bench --figures encoder,joint|encoder,joint_step
tessarine bench --figures re|release_to_paste
tessarine transcribe --language r|ro ru
TABLE
  exit $status' || fail "the bash completion does not complete as expected"

echo "package check: ok"
