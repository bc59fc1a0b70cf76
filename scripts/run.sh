#!/usr/bin/env bash
# Builds the programs (release) and runs one quarlod node in development mode
# against the test hub: the daemon refreshes its configuration from the hub,
# writes its log file and runs its task set. Ctrl-C stops both.
# Needs root: the node's files live in /etc/{instance} and /var/lib/{instance},
# and the daemon runs in a private mount namespace in which the test hub's CA
# is the system's CA bundle (the machine's own store is not touched).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "scripts/run.sh must run as root (the node's files live in /etc and /var/lib)" >&2
  exit 1
fi
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARLO_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target quarlod quarlo-test-hub

instance=${QUARLO_RUN_INSTANCE:-quarlodemo}
node_uuid=0b6c1c9e-5d44-4e0e-9a51-1f5f8b0f2a10
cluster_uuid=7f4df5c4-6d3c-4a3b-9a1e-2b0f0c3d4e5f
work=$(mktemp -d /tmp/quarlo-run-XXXXXX)
hub_pid=""
daemon_pid=""

cleanup() {
  trap - EXIT INT TERM
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null && wait "$hub_pid" 2>/dev/null || true
  rm -rf "$work" "/etc/$instance" "/var/lib/$instance"
  echo
  echo "Stopped. The daemon's log files stay in /var/log/$instance."
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# The hub fixture, answering the daemon's refresh with this node's cluster.cfg.
mkdir -p "$work/hub"
build/testbin/quarlo-test-hub --dir "$work/hub" >"$work/hub.hello" &
hub_pid=$!
for _ in $(seq 100); do [ -s "$work/hub.hello" ] && break; sleep 0.05; done
https_port=$(grep -o '"https_port":[0-9]*' "$work/hub.hello" | cut -d: -f2)
cat >"$work/hub/script.json" <<JSON
{"h_get_current_node_config_files": {"json": {"_status": "OK", "cfg": {
  "local_node": {"index": 0},
  "cluster": {"uuid": "$cluster_uuid", "cluster_notes": {"site_id": "demo"}},
  "node0": {"node_uuid": "$node_uuid", "frontend_ips": ["127.0.0.1"], "backend_ips": ["127.0.0.1"]}
}}},
 "h_upload_node_specs": {"json": {"_status": "OK"}},
 "h_upload_node_log_chunk": {"store_chunk": true}}
JSON

# The node's files as provisioning leaves them.
mkdir -p "/etc/$instance" "/var/lib/$instance/hub"
printf '[node]\nuuid = "%s"\n' "$node_uuid" >"/etc/$instance/node.cfg"
printf '[local_node]\nindex = 0\n\n[cluster]\nuuid = "%s"\n\n[node0]\nnode_uuid = "%s"\nfrontend_ips = ["127.0.0.1"]\nbackend_ips = ["127.0.0.1"]\n' \
  "$cluster_uuid" "$node_uuid" >"/var/lib/$instance/cluster.cfg"
printf '[hub]\nurl = "https://127.0.0.1:%s/"\n' "$https_port" >"/var/lib/$instance/hub/1000.cfg"
chmod 600 "/var/lib/$instance/cluster.cfg" "/var/lib/$instance/hub/1000.cfg"

echo "Test hub on https://127.0.0.1:$https_port/ (requests: $work/hub/requests.jsonl, uploaded logs: $work/hub/uploads)"
echo "quarlod instance $instance in development mode; log files in /var/log/$instance. Ctrl-C stops both."
QUARLO_DEV=1 unshare -m --propagation private /bin/sh -c \
  'mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && shift && exec "$@"' \
  sh "$work/hub/ca.pem" build/bin/quarlod --instance "$instance" &
daemon_pid=$!
wait "$daemon_pid" || true
daemon_pid=""
