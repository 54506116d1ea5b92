#!/bin/sh
# Builds the demo project's photographs: a handful of the photographic wallpapers of Debian's
# plasma-workspace-wallpapers package, downscaled, with their authors and licence texts.
# Usage: make_demo_photos.sh OUTPUT_FOLDER
set -eu
out=$1
src=${HALVESTA_WALLPAPERS:-/usr/share/wallpapers}
mkdir -p "$out"
rm -f "$out"/*.jpg
licence="$out/LICENSE.txt"
{
  echo "Demo photographs of Halvesta"
  echo
  echo "Downscaled copies of wallpapers from Debian's plasma-workspace-wallpapers package"
  echo "(https://invent.kde.org/plasma/plasma-workspace-wallpapers), under the GPL-2+ as Debian's"
  echo "copyright record of the package (below) states it; the metadata of each wallpaper names"
  echo "LGPL-3.0. The texts of the GPL-2, the LGPL-3 and the GPL-3 it supplements follow."
  echo
} > "$licence"
# file name | wallpaper | author
while IFS='|' read -r name wallpaper author; do
  [ -n "$name" ] || continue
  image=$(ls -S "$src/$wallpaper/contents/images/"*.jpg | head -n 1)
  convert -quiet "$image" -resize '1280x1280>' -strip -quality 85 "$out/$name"
  echo "$name: \"$wallpaper\" by $author" >> "$licence"
done <<'LIST'
01-forest-path.jpg|Path|Risto Saukonpää
02-fallen-leaf.jpg|FallenLeaf|Martin Klapetek
03-by-the-water.jpg|BytheWater|Maciej Wiklo
04-cold-ripple.jpg|ColdRipple|Risto Saukonpää
05-darkest-hour.jpg|DarkestHour|Risto Saukonpää
06-kite.jpg|Kite|Risto Saukonpää
07-one-stands-out.jpg|OneStandsOut|Risto Saukonpää
08-colorful-cups.jpg|ColorfulCups|Dmitri Popov
09-evening-glow.jpg|EveningGlow|Ian Hex
10-summer-night.jpg|summer_1am|Risto Saukonpää
LIST
{
  echo
  echo "Debian's copyright record of the package:"
  echo
  cat /usr/share/doc/plasma-workspace-wallpapers/copyright
  echo
  echo "---------------------------------------------------------------------------"
  cat /usr/share/common-licenses/GPL-2
  echo
  echo "---------------------------------------------------------------------------"
  cat /usr/share/common-licenses/LGPL-3
  echo
  echo "---------------------------------------------------------------------------"
  cat /usr/share/common-licenses/GPL-3
} >> "$licence"
