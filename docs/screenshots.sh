#!/usr/bin/env bash
# Screenshots of the built site as a reader sees it: the front page, a user-guide
# page, a gallery page and the search results for "gradient" (headless Chromium,
# Debian's package `chromium`). Run after docs/build.sh; the PNGs go to
# docs/_build/screenshots/.
set -euo pipefail
html="$(cd "$(dirname "$0")" && pwd)/_build/html"
out="$(dirname "$html")/screenshots"
mkdir -p "$out"
for page in index.html user_guide/gradients.html auto_examples/plot_plummer_forces.html "search.html?q=gradient"; do
    name=$(echo "$page" | tr '/?=' '___')
    chromium --headless=new --no-sandbox --disable-gpu --hide-scrollbars --window-size=1280,2400 \
        --virtual-time-budget=5000 --screenshot="$out/$name.png" "file://$html/$page" >/dev/null 2>&1
    echo "$out/$name.png"
done
