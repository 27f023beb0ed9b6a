#!/usr/bin/env bash
# Puts into DIR the exact sources of the LGPL DLLs that the Windows release
# ships: for each DLL the Debian source package (.dsc, orig tarballs and
# their signatures, the Debian tarball with its patches) of the version
# installed here, fetched from the package registry, and BUILD.txt, which
# says which package made which DLL and with which commands.
#   lgpl-sources.sh DIR DLL...
# The system's apt sources are used as they are, with deb-src entries made
# from them in a private apt folder: nothing of the system's is changed.
# What is in DIR already for the same version is kept, anything else in
# it removed.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 DIR DLL..." >&2; exit 2; }
out="$1"
shift
mkdir -p "$out"

apt_dir="$(mktemp -d /tmp/pelmo-apt-src.XXXXXX)"
trap 'rm -rf "$apt_dir"' EXIT
mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
: >"$apt_dir/sources.list"
n=0
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  n=$((n + 1))
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >"$apt_dir/parts/$n.list"
done
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  n=$((n + 1))
  sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/parts/$n.sources"
done
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o APT::Sandbox::User=root -q)
updated=0
keep=(BUILD.txt)

build="$out/BUILD.txt"
{
  echo "The sources of the LGPL libraries in pelmo's Windows release"
  echo "============================================================="
  echo
  echo "Each DLL below ships as Debian 12 built it, stripped of its debug data"
  echo "by pelmo's release step (x86_64-w64-mingw32-strip --strip-unneeded,"
  echo "which also writes the time of stripping into its header); nothing"
  echo "else is changed. This folder holds the Debian source package"
  echo "it was built from: the .dsc (which lists and checksums the other"
  echo "files), the original tarball as published by its authors with their"
  echo "signature (.asc), and the Debian tarball with Debian's patches and"
  echo "build rules."
  echo
  echo "To build a DLL again, on Debian 12 with its mingw-w64 cross compiler:"
  echo
  echo "   apt-get build-dep ./PACKAGE_VERSION.dsc"
  echo "   dpkg-source -x PACKAGE_VERSION.dsc"
  echo "   cd PACKAGE-UPSTREAMVERSION"
  echo "   dpkg-buildpackage -A -uc -us"
  echo
  echo "The Windows builds are the architecture-independent part (-A) of the"
  echo "package; debian/rules makes them with the commands quoted below for"
  echo "each library (the x86_64 pass is the one shipped), and the DLL is then"
  echo "in debian/tmp at the path given. Strip it as above, put it beside"
  echo "pelmo.exe in place of the shipped one, and pelmo.exe uses it."
} >"$build"

for dll in "$@"; do
  path="$(readlink -f "$dll")"
  pkg="$(dpkg -S "$path" 2>/dev/null | head -n1 | cut -d: -f1)" || true
  if [ -z "$pkg" ]; then
    echo "lgpl-sources.sh: no installed Debian package holds $path" >&2
    exit 1
  fi
  src="$(dpkg-query -W -f='${source:Package}' "$pkg")"
  ver="$(dpkg-query -W -f='${source:Version}' "$pkg")"
  bver="$(dpkg-query -W -f='${Version}' "$pkg")"
  plain="${ver#*:}"  # file names carry no epoch
  dsc="${src}_${plain}.dsc"
  if [ ! -f "$out/$dsc" ]; then
    if [ "$updated" = 0 ]; then
      apt-get "${apt_opts[@]}" update >/dev/null
      updated=1
    fi
    (cd "$out" && apt-get "${apt_opts[@]}" source --download-only "$src=$ver" >/dev/null)
  fi
  # Only files the .dsc names, and each with the checksum it gives.
  (cd "$out" && awk '/^Checksums-Sha256:/ {on = 1; next} /^[^ ]/ {on = 0} on && NF == 3 {print $1 "  " $3}' "$dsc" |
    sha256sum --quiet -c -)
  mapfile -t -O "${#keep[@]}" keep < <(echo "$dsc"; awk '/^Files:/ {on = 1; next} /^[^ ]/ {on = 0} on && NF == 3 {print $3}' "$out/$dsc")
  debian_tar="$(awk '/^Files:/ {on = 1; next} /^[^ ]/ {on = 0} on && $3 ~ /\.debian\.tar\./ {print $3}' "$out/$dsc")"
  {
    echo
    echo
    echo "$(basename "$path")"
    echo "$(basename "$path" | sed 's/./-/g')"
    echo "Debian package: $pkg $bver (installs it as $path)"
    echo "Source package: $src $ver, in this folder:"
    awk '/^Files:/ {on = 1; next} /^[^ ]/ {on = 0} on && NF == 3 {print "   " $3}' "$out/$dsc" | sed "1i\\   $dsc"
    echo "The Windows build in its debian/rules:"
    echo
    tar -xOf "$out/$debian_tar" debian/rules | sed -n '/^WIN_FLAGS=/p; /^override_dh_auto_build-indep:/,/^$/p' |
      sed 's/^/   /'
  } >>"$build"
done

for f in "$out"/*; do
  printf '%s\n' "${keep[@]}" | grep -qxF -- "$(basename "$f")" || rm -rf -- "$f"
done
