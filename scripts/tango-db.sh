#!/usr/bin/env bash
# A Tango database of its own, for tests, demos and a desk: MariaDB with its
# data directory under DIR (no systemd, no TCP port: a Unix socket in DIR),
# Tango's schema from the Debian package, and the Tango database server
# (DataBaseds) on a loopback endpoint. Nothing of the machine's own MariaDB or
# /etc/tangorc is used: TANGO_HOST is always set explicitly.
#
#   scripts/tango-db.sh start DIR [PORT]     MariaDB + schema + DataBaseds on 127.0.0.1:PORT (10000)
#   scripts/tango-db.sh serve DIR HOST:PORT  (in the foreground) one more DataBaseds on the
#                                            same database, at HOST:PORT (e.g. inside a
#                                            network namespace: the socket is a file, so
#                                            it reaches MariaDB from there too)
#   scripts/tango-db.sh register DIR SERVER/INSTANCE DEVICE [PROPERTY=VALUE ...]
#                                            adds DEVICE of class DetectorModule to the
#                                            server and sets its device properties
#   scripts/tango-db.sh server DIR INSTANCE [HOST:PORT]
#                                            starts riltobcp-tango INSTANCE in the background
#                                            (endpoint default 127.0.0.1, a free port)
#   scripts/tango-db.sh env DIR              prints "export TANGO_HOST=..."
#   scripts/tango-db.sh stop DIR             stops the servers, DataBaseds and MariaDB (DIR stays)
#   scripts/tango-db.sh demo                 all of it once, against an emulator, in a temp dir
#
# RILTOBCP_TANGO names the riltobcp-tango program (default build/release/tango/riltobcp-tango),
# RILTOBCP_EMULATOR the emulator for demo. The database user and password are fixed
# ("tango"/"tango"): the server has no TCP port and its socket sits in DIR (mode 700).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
schema=/usr/share/dbconfig-common/data/tango-db/install/mysql
databaseds=/usr/lib/tango/DataBaseds
tango_server=${RILTOBCP_TANGO:-$here/build/release/tango/riltobcp-tango}
python=/usr/bin/python3

die() { echo "tango-db.sh: $*" >&2; exit 1; }

# Waits up to $2 seconds (tenths) for the command in $1 to succeed.
wait_for() {
    local tries=$(( $2 * 10 ))
    while ! eval "$1" >/dev/null 2>&1; do
        tries=$(( tries - 1 ))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.1
    done
}

free_port() {
    "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

sql() { mariadb --defaults-file="$dir/my.cnf" "$@"; }

tango_host() { cat "$dir/tango_host"; }

start() {
    local port=${1:-10000}
    [ -x /usr/sbin/mariadbd ] && [ -x "$databaseds" ] || die "needs mariadb-server and tango-db (scripts/deps.sh test)"
    [ ! -e "$dir/data" ] || die "$dir already holds a database (stop it and remove $dir first)"
    mkdir -p "$dir"
    chmod 700 "$dir"
    local user
    user=$(id -un)
    mariadb-install-db --no-defaults --datadir="$dir/data" --user="$user" --auth-root-authentication-method=normal \
        --skip-test-db >"$dir/install.log" 2>&1 || die "mariadb-install-db failed, see $dir/install.log"
    /usr/sbin/mariadbd --no-defaults --datadir="$dir/data" --socket="$dir/mysqld.sock" --skip-networking \
        --pid-file="$dir/mysqld.pid" --log-error="$dir/mysqld.err" --user="$user" --skip-log-bin \
        --innodb-buffer-pool-size=16M </dev/null >/dev/null 2>&1 &
    wait_for "mariadb --no-defaults -S '$dir/mysqld.sock' -uroot -e 'select 1'" 30 ||
        die "MariaDB did not come up, see $dir/mysqld.err"
    mariadb --no-defaults -S "$dir/mysqld.sock" -uroot -e \
        "CREATE DATABASE tango; CREATE USER 'tango'@'localhost' IDENTIFIED BY 'tango';
         GRANT ALL ON tango.* TO 'tango'@'localhost';"
    # The client settings every program started here reads (DataBaseds through MYSQL_HOME).
    printf '[client]\nsocket=%s/mysqld.sock\nuser=tango\npassword=tango\n' "$dir" >"$dir/my.cnf"
    chmod 600 "$dir/my.cnf"
    # The schema file is written for the mysql client run from anywhere: it sources its parts by absolute path.
    sql tango <"$schema" >"$dir/schema.log" 2>&1 || die "the Tango schema did not load, see $dir/schema.log"

    echo "127.0.0.1:$port" >"$dir/tango_host"
    serve "127.0.0.1:$port" >"$dir/databaseds.log" 2>&1 &
    echo $! >"$dir/databaseds.pid"
    TANGO_HOST=$(tango_host) wait_for "'$python' -c 'import tango; tango.Database()'" 30 ||
        die "DataBaseds did not come up on 127.0.0.1:$port, see $dir/databaseds.log"
    echo "export TANGO_HOST=$(tango_host)"
}

serve() {
    local endpoint=$1
    [ -e "$dir/my.cnf" ] || die "no database in $dir (start it first)"
    cd "$dir"
    MYSQL_HOME=$dir TANGO_HOST=$endpoint exec "$databaseds" 2 -ORBendPoint "giop:tcp:$endpoint"
}

register() {
    local server=$1 device=$2
    shift 2
    TANGO_HOST=$(tango_host) "$python" - "$server" "$device" "$@" <<'EOF'
import sys
import tango

server, device, *assignments = sys.argv[1:]
info = tango.DbDevInfo()
info.server, info._class, info.name = server, "DetectorModule", device
database = tango.Database()
database.add_device(info)
properties = {}
for assignment in assignments:
    name, _, value = assignment.partition("=")
    properties[name] = [value]
if properties:
    database.put_device_property(device, properties)
print(f"registered {device} in {server}")
EOF
}

server() {
    local instance=$1 endpoint=${2:-}
    [ -x "$tango_server" ] || die "no $tango_server (build it, or set RILTOBCP_TANGO)"
    [ -n "$endpoint" ] || endpoint="127.0.0.1:$(free_port)"
    TANGO_HOST=$(tango_host) "$tango_server" "$instance" -ORBendPoint "giop:tcp:$endpoint" \
        >"$dir/server-$instance.log" 2>&1 </dev/null &
    echo $! >"$dir/server-$instance.pid"
    wait_for "grep -q 'Ready to accept request' '$dir/server-$instance.log'" 30 ||
        die "riltobcp-tango $instance did not start, see $dir/server-$instance.log"
    echo "riltobcp-tango $instance serving at $endpoint"
}

# Sends SIGTERM to the process in pid file $1 and waits for it to end.
stop_pid() {
    local file=$1 pid
    [ -e "$file" ] || return 0
    pid=$(cat "$file")
    if kill "$pid" 2>/dev/null; then
        wait_for "! kill -0 $pid" 20 || kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$file"
}

stop() {
    local file
    for file in "$dir"/server-*.pid; do
        [ -e "$file" ] && stop_pid "$file"
    done
    stop_pid "$dir/databaseds.pid"
    stop_pid "$dir/mysqld.pid"
}

demo() {
    local emulator=${RILTOBCP_EMULATOR:-$here/build/release/emulator/riltobcp-emulator}
    [ -x "$emulator" ] || die "no $emulator (build it, or set RILTOBCP_EMULATOR)"
    dir=$(mktemp -d)
    demo_emulator_pid=""
    trap 'stop; [ -z "${demo_emulator_pid:-}" ] || kill "$demo_emulator_pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
    start "$(free_port)"
    coproc DEMO_EMULATOR { exec "$emulator" --bind 127.0.0.1 --port 0; }
    demo_emulator_pid=$DEMO_EMULATOR_PID
    read -r -t 10 line <&"${DEMO_EMULATOR[0]}"
    local port=${line##*:}
    echo "== emulator: $line"
    register riltobcp-tango/desk test/desk/module1 Address=127.0.0.1 Port="$port" Timeout=0.5
    server desk
    TANGO_HOST=$(tango_host) "$python" -c '
import tango
device = tango.DeviceProxy("test/desk/module1")
device.command_inout("WriteBlock", [0x10, 0xca, 0xfe])
print("== found by name through the database:", device.name(), device.state())
print("== ReadBlock [0x10, 2]:", " ".join("%02x" % b for b in device.command_inout("ReadBlock", [0x10, 2])))
'
}

command=${1:-}
case "$command" in
    start) [ $# -ge 2 ] || die "usage: start DIR [PORT]"; dir=$2; start "${3:-10000}" ;;
    serve) [ $# -eq 3 ] || die "usage: serve DIR HOST:PORT"; dir=$2; serve "$3" ;;
    register) [ $# -ge 4 ] || die "usage: register DIR SERVER/INSTANCE DEVICE [PROPERTY=VALUE ...]"; dir=$2; shift 2; register "$@" ;;
    server) [ $# -ge 3 ] || die "usage: server DIR INSTANCE [HOST:PORT]"; dir=$2; server "$3" "${4:-}" ;;
    env) [ $# -eq 2 ] || die "usage: env DIR"; dir=$2; echo "export TANGO_HOST=$(tango_host)" ;;
    stop) [ $# -eq 2 ] || die "usage: stop DIR"; dir=$2; stop ;;
    demo) demo ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
esac
