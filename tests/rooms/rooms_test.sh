#!/bin/sh
# Which headers each room's objects reach, from the compiler's own lists (ninja -t deps): a
# room that reaches a header of a room above it fails, naming the object and the header.
# Usage: rooms_test.sh NINJA BUILD_DIR SOURCE_DIR GENERATOR [python]; "python" where the Python
# module is built. Exit 77 (skipped) without Ninja.
ninja=$1 build=$2 source=$3 generator=$4 python=$5
case $generator in
  Ninja*) ;;
  *) echo "the build is not made by Ninja ($generator): no dependency lists to read"; exit 77 ;;
esac
deps=$(mktemp) || exit 1
trap 'rm -f "$deps"' EXIT
"$ninja" -C "$build" -t deps >"$deps" || exit 1

# Each rule: the objects of a target (their folder under the build) and the source paths, from
# the top of the tree, that they must not reach.
awk -v source="$source/" -v python="$python" '
  BEGIN {
    rules["engine/CMakeFiles/vantoril_engine.dir/"] = "tools/report/ tools/cli/ tools/balance_tool.h"
    if (python != "")
      rules["python/CMakeFiles/vantoril_python.dir/"] = "tools/cli/ tools/balance_tool.h"
    rules["decode/CMakeFiles/decode.dir/"] = "balance/ engine/ tools/"
    rules["balance/CMakeFiles/balance.dir/"] = "engine/ tools/"
  }
  /^[^ \t].*: #deps/ {
    object = $1
    sub(/:$/, "", object)
    room = ""
    for (r in rules)
      if (index(object, r) == 1) room = r
    if (room != "") seen[room]++
    next
  }
  room != "" && NF > 0 {
    path = $1
    if (index(path, source) == 1) path = substr(path, length(source) + 1)
    else if (substr(path, 1, 1) != "/") while (path ~ /^\.\.?\//) sub(/^\.\.?\//, "", path)
    else next
    n = split(rules[room], banned, " ")
    for (k = 1; k <= n; ++k)
      if (index(path, banned[k]) == 1) {
        print object " reaches " path
        bad = 1
      }
  }
  END {
    for (r in rules)
      if (!seen[r]) {
        print "no object of " r " in the dependency lists: is the build complete?"
        bad = 1
      }
    exit bad
  }
' "$deps"
