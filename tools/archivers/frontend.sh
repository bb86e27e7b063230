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
# running the caller's pack_tool in a private directory beside the bundle
# with $archive and $member, both short names there: some tools (arc) refuse
# long arguments, and the system's directories may be deep. The tool works on
# a copy of the bundle and a link to the file (a copy across file systems),
# and the new bundle replaces the old one in one rename once the tool has
# succeeded: the mailer never sees a half-written bundle, and a failing tool
# leaves bundle and file as they were. The file is deleted only when the
# bundle that holds it is in place.
pack() {
  [ -f "$file" ] || fail "$file: no such file"
  bundle=$(absolute "$bundle")
  file=$(absolute "$file")
  member=${file##*/}
  work=$(mktemp -d "${bundle%/*}/.pack.XXXXXX") || exit 1
  archive=bundle.$1
  if [ -e "$bundle" ] && ! cp -p "$bundle" "$work/$archive"; then
    rm -rf "$work"
    exit 1
  fi
  if ! ln "$file" "$work/$member" 2>/dev/null && ! cp -p "$file" "$work/$member"; then
    rm -rf "$work"
    exit 1
  fi
  (cd "$work" && pack_tool)
  status=$?
  if [ "$status" -eq 0 ]; then
    if [ -f "$work/$archive" ] && mv -f "$work/$archive" "$bundle"; then
      rm -f "$file"
    else
      status=1
    fi
  fi
  rm -rf "$work"
  exit "$status"
}

# unpack EXT: extracts the archive $bundle into the existing directory $dir
# by running the caller's unpack_tool with $archive, a short relative name of
# a link to the bundle, in a private directory inside $dir. What it extracts
# then moves into $dir, even when the tool failed part way: regular files
# only, never a link (an archive can carry one that points anywhere), a
# device or a directory, and no name with a line break. A file replaces any
# file of the same name in another letter case, as on DOS: lhasa, for one,
# turns DOS names to lower case, and a packet must not land twice. Names
# starting with a dot are files like any other.
#
# Another account that may write beside $dir may rename it away and put a
# link in its place while the tool runs. So $dir is entered once, by the name
# given (never by a path made from $PWD, which would lead through that
# link), and from there on every name is relative; the bundle is opened once
# too, as descriptor 3, and the tool reads it through /dev/fd/3. marlock
# starts the front-end inside the directory it made, as "." .
#
# The work is done in a few passes over the directories, whatever the number
# of members: a bundle of 100,000 files takes seconds, not hours.
unpack() {
  [ -f "$bundle" ] || fail "$bundle: no such file"
  [ -d "$dir" ] || fail "$dir: no such directory"
  exec 3< "$bundle" || exit 1
  cd -P -- "$dir" || exit 1
  work=$(mktemp -d .unpack.XXXXXX) || exit 1
  archive=../bundle.$1
  if ! ln -s /dev/fd/3 "$work/bundle.$1" || ! mkdir "$work/files"; then
    rm -rf "$work"
    exit 1
  fi
  (cd -P "$work/files" && unpack_tool)
  status=$?
  (cd -P "$work/files" && take_extracted) || status=1
  rm -rf "$work"
  exit "$status"
}

# In the directory of what the tool extracted ($work/files, two levels below
# $dir): reports what is not taken, removes the other-case twins in $dir of
# what is, and moves it there.
take_extracted() {
  nl='
'
  find . -mindepth 1 -maxdepth 1 \( ! -type f -o -name "*$nl*" \) -exec sh -c '
    for f; do printf "%s: %s: no regular file, not taken\n" "$0" "${f#./}" >&2; done' "${0##*/}" {} +
  # One name a line: "D name" for an entry of $dir, "F name" for a file to
  # take. Of the files, one per name in any letter case is taken (the last
  # in byte order); an entry of $dir of that name in another case goes.
  {
    (cd -P ../.. && find . -mindepth 1 -maxdepth 1 ! -name "*$nl*" ! -name .unpack.\* -printf 'D %f\n') || exit 1
    find . -mindepth 1 -maxdepth 1 -type f ! -name "*$nl*" -printf 'F %f\n' | LC_ALL=C sort
  } | LC_ALL=C awk -v old=../old -v new=../new '
    { name = substr($0, 3); key = toupper(name) }
    /^D / { have[key] = have[key] "\n" name; next }
    { take[key] = name }
    END {
      printf "" > old; printf "" > new
      for (key in take) {
        print take[key] > new
        n = split(substr(have[key], 2), names, "\n")
        for (i = 1; i <= n; i++) if (names[i] != take[key]) print names[i] > old
      }
    }' || return 1
  ok=0
  [ -s ../old ] && { (cd -P ../.. && xargs -d '\n' rm -f -- < "$work/old") || ok=1; }
  [ -s ../new ] && { xargs -d '\n' mv -f -t ../.. -- < ../new || ok=1; }
  return "$ok"
}
