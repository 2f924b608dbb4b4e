#!/usr/bin/env bash
# What the windowed run's library takes from the program that loads it: the
# symbols it leaves undefined that none of the shared libraries it needs
# defines, and the objects of which there must be one in the process (static
# variables of inline functions, such as the installed context, and other
# weak objects both may define). Writes PREFIX.list (a dynamic list: the
# program exports exactly these, so its own copies of library templates stay
# private) and PREFIX.ld (an EXTERN linker script: the program links each
# undefined one in even where it does not use it itself).
#   window_imports.sh LIBRARY PREFIX
set -euo pipefail
library=$1 prefix=$2
provided=$(mktemp) wanted=$(mktemp)
trap 'rm -f "$provided" "$wanted"' EXIT
ldd "$library" | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' |
  while read -r needed; do nm -D --defined-only -j "$needed"; done | sed 's/@.*//' |
  LC_ALL=C sort -u >"$provided"
# Strong undefined references only ("U"); versioned ones belong to a shared library.
nm -D --undefined-only "$library" | awk '$1 == "U" && $2 !~ /@/ {print $2}' |
  LC_ALL=C sort -u >"$wanted"
symbols=$(LC_ALL=C comm -23 "$wanted" "$provided")
# Unique and weak objects the library defines: the program's copy, where it
# has one, is the one both use.
shared=$(nm -D --defined-only "$library" | awk '$2 == "u" || $2 == "V" || $2 == "v" {print $3}' |
  LC_ALL=C sort -u)
{
  echo "{"
  for s in $symbols $shared; do echo "  \"$s\";"; done
  echo "};"
} >"$prefix.list.tmp"
{
  echo "EXTERN("
  for s in $symbols; do echo "  $s"; done
  echo ")"
} >"$prefix.ld.tmp"
mv "$prefix.list.tmp" "$prefix.list"
mv "$prefix.ld.tmp" "$prefix.ld"
