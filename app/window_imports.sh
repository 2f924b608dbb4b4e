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
# Strong undefined references that none of the shared libraries it needs
# defines: what the dynamic linker itself leaves unresolved when it relocates
# the library against its dependency tree (ldd -r, which runs none of it).
# Versioned references belong to a shared library and weak ones may stay
# unresolved: neither is reported. Listing every symbol of the dependencies
# instead (the web engine's among them) took half a minute per build.
symbols=$(ldd -r "$library" 2>&1 |
  awk -F'\t' -v lib="($library)" '$2 == lib && sub(/^undefined symbol: /, "", $1) {print $1}' |
  LC_ALL=C sort -u)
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
