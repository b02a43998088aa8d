#!/bin/sh
# installed_system.sh SCRATCH COMMAND...: runs COMMAND on a throwaway copy of this computer.
# Started through `unshare --mount --net --propagation private`, so only COMMAND and its
# children see it: /usr, /etc and /var are overlays whose writes all land in SCRATCH (the
# system's own stay untouched, so a package can be installed, used and removed with the real
# dpkg), /run is empty but for the mark of a system that runs systemd, and the network
# namespace has only its own loopback, where the default port is free.
set -eu
scratch=$1
shift
for dir in usr etc var; do
    mkdir -p "$scratch/$dir" "$scratch/.work/$dir"
    mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$scratch/$dir,workdir=$scratch/.work/$dir" "/$dir"
done
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/systemd/system /run/lock
ip link set lo up
exec "$@"
