#!/bin/bash
# Boots this machine's own root, read-only under a tmpfs overlay, with systemd as PID 1.
#   boot.sh SCRATCH LIMIT [NSPAWN-OPTION...]
# Started in a private mount namespace of its own: every mount made here ends with its last process
# and the host never sees one. SCRATCH/out is /out inside; SCRATCH/prepare, when present, runs first
# with ROOT set to the merged root. Each boot is bounded by what is left of LIMIT seconds.
set -euo pipefail
R=$1 LIMIT=$2
shift 2

# Else nspawn leaves its state under the host's /run, on the host's disk.
mount -t tmpfs -o mode=755 qlm-ct-run /run
mkdir -p "$R/u"
mount -t tmpfs -o mode=755 qlm-ct-upper "$R/u"
mkdir "$R/u/upper" "$R/u/work" "$R/u/root"
mount -t overlay qlm-ct -o "lowerdir=/,upperdir=$R/u/upper,workdir=$R/u/work" "$R/u/root"
ROOT=$R/u/root

systemd-id128 new >"$ROOT/etc/machine-id"
# A small boot: the basic system, D-Bus, logind and user sessions, plus multi-user.target for what a
# test enables there. This machine's own enabled services and timers are dropped, in the overlay only.
cat >"$ROOT/etc/systemd/system/qlm-test.target" <<'UNIT'
[Unit]
Description=Quillmaren test boot
Requires=basic.target
Wants=dbus.service systemd-logind.service systemd-user-sessions.service qlm-test-net.service multi-user.target
After=basic.target dbus.service systemd-logind.service systemd-user-sessions.service
AllowIsolate=yes
UNIT
# The network is the container's own loopback. WebRTC takes no host candidate from a loopback
# interface, and a program that systemd starts gets no address of ours, so a second interface carries
# an address in 127/8 too (IPv4 only: no link-local candidates).
cat >"$ROOT/etc/systemd/system/qlm-test-net.service" <<'UNIT'
[Unit]
Description=Quillmaren test network
DefaultDependencies=no
Before=network.target multi-user.target

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/usr/sbin/ip link add qlm0 type veth peer name qlm1
ExecStart=/usr/sbin/sysctl -q -w net.ipv6.conf.qlm0.disable_ipv6=1 net.ipv6.conf.qlm1.disable_ipv6=1
ExecStart=/usr/sbin/ip addr add 127.0.0.2/32 dev qlm0
ExecStart=/usr/sbin/ip link set qlm0 up
ExecStart=/usr/sbin/ip link set qlm1 up
UNIT
for d in multi-user.target.wants timers.target.wants getty.target.wants sysinit.target.wants; do
    rm -f "$ROOT/etc/systemd/system/$d/"*
done
# Whatever our program left on this machine is not the container's.
rm -rf "$ROOT/var/lib/quillmaren" "$ROOT/root/.local/share/quillmaren" "$ROOT/etc/systemd/system/quillmaren"*
# Sanitized programs run with the same options as on the host; systemd starts them with no environment
# of the caller.
mkdir -p "$ROOT/etc/systemd/system.conf.d"
printf '[Manager]\nDefaultEnvironment="ASAN_OPTIONS=%s" "UBSAN_OPTIONS=%s"\n' \
    "${QLM_CT_ASAN:-detect_leaks=0:abort_on_error=0}" \
    "${QLM_CT_UBSAN:-print_stacktrace=1:halt_on_error=1}" >"$ROOT/etc/systemd/system.conf.d/qlm-test.conf"
if [ -x "$R/prepare" ]; then ROOT=$ROOT "$R/prepare"; fi

# SIGTERM from the fixture halts the container in order and ends the loop.
child=
stopping=
trap 'stopping=1; if [ -n "$child" ]; then kill -TERM "$child" 2>/dev/null || true; fi' TERM INT
end=$((SECONDS + LIMIT))
while :; do
    left=$((end - SECONDS))
    [ "$left" -gt 0 ] || exit 124
    timeout -k 20 "$left" systemd-nspawn -D "$ROOT" --boot --register=no --keep-unit --private-network \
        --console=read-only --link-journal=no --bind="$R/out:/out" "$@" \
        -- systemd.unit=qlm-test.target systemd.mask=console-getty.service &
    child=$!
    set +e
    while :; do
        wait "$child"
        rc=$?
        kill -0 "$child" 2>/dev/null || break
    done
    set -e
    child=
    # 133: the container asked for a reboot; the same overlay boots again.
    if [ "$rc" -ne 133 ] || [ -n "$stopping" ]; then exit "$rc"; fi
    echo "qlm-ct: reboot"
done
