# Shared by the archiver front-ends PKZIP, PKUNZIP, PKARC, PKXARC, ARJ and
# LZH, which take the DOS archivers' command lines that marlock gives and run
# Debian's archivers. Sourced by them, not run on its own.
#
# Debian's tools add their own extension to an archive name (zip ".zip" when
# the name has none, arc ".arc", arj ".arj"), and a bundle like
# 0000fffb.MO0 or one without any extension must keep exactly its name. So
# the tool never sees the bundle's own name: it works on "bundle.<ext>" in a
# private directory.

fail() {
  echo "${0##*/}: $*" >&2
  exit 1
}

absolute() {
  case $1 in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s/%s\n' "$PWD" "$1" ;;
  esac
}

# pack EXT: adds $file to the archive $bundle, stored under its bare name, by
# running the caller's pack_tool in the file's directory with $archive and
# $member. The tool works on a copy beside the bundle, which replaces the
# bundle in one rename once the tool has succeeded: the mailer never sees a
# half-written bundle, and a failing tool leaves bundle and file as they were.
# The file is deleted only when the bundle that holds it is in place.
pack() {
  [ -f "$file" ] || fail "$file: no such file"
  bundle=$(absolute "$bundle")
  file=$(absolute "$file")
  member=${file##*/}
  work=$(mktemp -d "${bundle%/*}/.pack.XXXXXX") || exit 1
  archive=$work/bundle.$1
  if [ -e "$bundle" ] && ! cp -p "$bundle" "$archive"; then
    rm -rf "$work"
    exit 1
  fi
  (cd "${file%/*}" && pack_tool)
  status=$?
  if [ "$status" -eq 0 ]; then
    if [ -f "$archive" ] && mv -f "$archive" "$bundle"; then
      rm -f "$file"
    else
      status=1
    fi
  fi
  rm -rf "$work"
  exit "$status"
}

# unpack EXT: extracts the archive $bundle into the existing directory $dir
# by running the caller's unpack_tool with $archive, a link to the bundle, in
# a private directory inside $dir. What it extracts then moves into $dir,
# even when the tool failed part way: regular files only, never a link (an
# archive can carry one that points anywhere), a device or a directory. A
# file replaces any file of the same name in another letter case, as on DOS:
# lhasa, for one, turns DOS names to lower case, and a packet must not land
# twice.
unpack() {
  [ -f "$bundle" ] || fail "$bundle: no such file"
  [ -d "$dir" ] || fail "$dir: no such directory"
  bundle=$(absolute "$bundle")
  dir=$(absolute "$dir")
  work=$(mktemp -d "$dir/.unpack.XXXXXX") || exit 1
  archive=$work/bundle.$1
  if ! ln -s "$bundle" "$archive" || ! mkdir "$work/files"; then
    rm -rf "$work"
    exit 1
  fi
  (cd "$work/files" && unpack_tool)
  status=$?
  for f in "$work/files"/*; do
    [ -e "$f" ] || [ -L "$f" ] || continue   # nothing extracted
    name=${f##*/}
    if [ -L "$f" ] || [ ! -f "$f" ]; then
      echo "${0##*/}: $name: no regular file, not taken" >&2
      continue
    fi
    ls -A "$dir" | grep -ixF -e "$name" | while IFS= read -r old; do
      [ "$old" = "$name" ] || rm -f "$dir/$old"
    done
    mv -f "$f" "$dir/$name" || status=1
  done
  rm -rf "$work"
  exit "$status"
}
