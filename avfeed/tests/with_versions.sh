#!/bin/sh
# Runs a command with its own /etc/VERSIONS, inside a private mount
# namespace made by the caller (unshare -m): /etc is overlaid, never written.
#   with_versions.sh SCRATCH_DIR PRODUCT_ID|none COMMAND...
set -e
scratch=$1
product=$2
shift 2
mkdir -p "$scratch/up" "$scratch/work" "$scratch/etc"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/up,workdir=$scratch/work" "$scratch/etc"
if [ "$product" = none ]; then
    rm -f "$scratch/etc/VERSIONS"
else
    printf 'DEVICEID="%s"\n' "$product" > "$scratch/etc/VERSIONS"
fi
mount --bind "$scratch/etc" /etc
exec "$@"
