#!/usr/bin/env bash
# Refreshes the committed swagger-ui-dist files of the API documentation viewer from the npm
# registry. The build embeds them (with index.html and the OpenAPI document in docs/); nothing is
# downloaded at build or run time.
#
#   service/http/swagger/refresh.sh            the version pinned below
#   service/http/swagger/refresh.sh 5.36.0     another version (update VERSION below to keep it)
#
# `npm pack` checks the tarball against the registry's integrity hash; the hash is recorded in
# dist/VERSION next to the version so a review of the commit sees what was taken.
set -euo pipefail

VERSION="${1:-5.36.0}"
FILES=(swagger-ui.css swagger-ui-bundle.js)

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cd "$work"
npm pack --silent "swagger-ui-dist@${VERSION}" >/dev/null
integrity="$(npm view "swagger-ui-dist@${VERSION}" dist.integrity)"
tar -xzf "swagger-ui-dist-${VERSION}.tgz"

mkdir -p "$here/dist" viewer
for f in "${FILES[@]}"; do
  # Source maps are dropped: the viewer does not need them.
  sed -e '/^\/\/# sourceMappingURL=/d' -e 's#/\*\# sourceMappingURL=[^*]*\*/##' "package/$f" >"viewer/$f"
done
# One reproducible archive (fixed order, owner and time), which the build unpacks and embeds.
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -C viewer -cf - "${FILES[@]}" |
  gzip -9n >"$here/dist/viewer.tar.gz"
cp package/LICENSE "$here/dist/LICENSE"
printf 'swagger-ui-dist %s\nintegrity %s\n' "$VERSION" "$integrity" >"$here/dist/VERSION"
echo "swagger-ui-dist ${VERSION} written to $here/dist" >&2
