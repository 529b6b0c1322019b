#!/usr/bin/env bash
# The project's version (CMakeLists.txt) is the one the packages and the
# software-centre entry carry: debian/changelog's newest entry, and a release
# of the metainfo.
#
#   version_test.sh SOURCE-DIR VERSION
set -euo pipefail
source_dir=$1
version=$2
status=0
changelog=$(sed -nE '1s/^kestrun \(([^)]*)\).*/\1/p' "$source_dir/debian/changelog")
if [ "$changelog" != "$version" ]; then
  echo "debian/changelog's newest entry is ${changelog:-unreadable}, the project is $version:" \
    "add an entry (dch -v $version)" >&2
  status=1
fi
metainfo=$source_dir/data/metainfo/invalid.kestrun.Kestrun.metainfo.xml
if ! grep -qE "<release version=\"$version\"" "$metainfo"; then
  echo "$metainfo has no release $version" >&2
  status=1
fi
[ "$status" -ne 0 ] || echo "debian/changelog and the metainfo are at $version"
exit "$status"
