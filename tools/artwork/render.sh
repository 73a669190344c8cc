#!/bin/bash
# Regenerates the raster images of resources/icons from resources/artwork with the build's renderer.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
render="$root/build/tools/artwork/quillmere-render-artwork"
cmake --build "$root/build" --target quillmere-render-artwork >/dev/null
art="$root/resources/artwork"
icons="$root/resources/icons"
export QT_QPA_PLATFORM=offscreen
"$render" "$art/app-icon.svg" "$icons/AppIcon.ico" 64
"$render" "$art/cog.svg" "$icons/cog.png" 40
for state in connected disconnected; do
    for taskbar in light dark; do
        "$render" "$art/quillmere-$state-$taskbar.svg" "$icons/quillmere-$state-$taskbar.png" 64
    done
done
