#!/usr/bin/env bash
# Starts MariaDB and PostgreSQL on loopback in a private folder, runs the given
# command with the servers' coordinates in the environment, then stops them.
#   KAVRIN_TEST_MYSQL_{HOST,PORT,USER,PASSWORD}
#   KAVRIN_TEST_PG_{HOST,PORT,USER,PASSWORD}
# With KAVRIN_REQUIRE_SERVERS=1 the server-backed tests fail instead of skipping
# when a server is missing.
set -euo pipefail

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

WORK=$(mktemp -d /tmp/kavrin-services.XXXXXX)
chmod 755 "$WORK"
MYSQL_PORT=$(free_port)
PG_PORT=$(free_port)
RUN_AS=()
if [[ $(id -u) -eq 0 ]]; then RUN_AS=(runuser -u postgres --); fi

cleanup() {
  if [[ -f "$WORK/mysql.pid" ]]; then kill "$(cat "$WORK/mysql.pid")" 2>/dev/null || true; fi
  if [[ -d "$WORK/pg" ]]; then "${RUN_AS[@]}" /usr/lib/postgresql/*/bin/pg_ctl -D "$WORK/pg" -m immediate stop >/dev/null 2>&1 || true; fi
  sleep 0.5
  [[ -n "${KAVRIN_KEEP_SERVICES:-}" ]] || rm -rf "$WORK"
}
trap cleanup EXIT

# MariaDB
MYSQL_USER_OPT=()
if [[ $(id -u) -eq 0 ]]; then MYSQL_USER_OPT=(--user=root); fi
mariadb-install-db --no-defaults --datadir="$WORK/mysql" "${MYSQL_USER_OPT[@]}" \
  --auth-root-authentication-method=normal --skip-test-db >"$WORK/mysql-install.log" 2>&1
# Throwaway servers: neither waits for the disk at a commit (PostgreSQL has
# fsync=off below), which a busy disk would make the tests wait on.
mariadbd --no-defaults --datadir="$WORK/mysql" "${MYSQL_USER_OPT[@]}" --port="$MYSQL_PORT" \
  --bind-address=127.0.0.1 --socket="$WORK/mysql.sock" --pid-file="$WORK/mysql.pid" \
  --skip-name-resolve --innodb-buffer-pool-size=64M --max-connections=500 --open-files-limit=8192 \
  --innodb-flush-log-at-trx-commit=0 --sync-binlog=0 --innodb-doublewrite=0 \
  --log-error="$WORK/mysql.log" &
mysqld_pid=$!
# Up when it answers; a loaded machine may take a while, a server that died never will.
until mariadb-admin --no-defaults --socket="$WORK/mysql.sock" -uroot ping >/dev/null 2>&1; do
  if ! kill -0 "$mysqld_pid" 2>/dev/null; then
    echo "services.sh: MariaDB did not start:" >&2; tail -20 "$WORK/mysql.log" >&2; exit 1
  fi
  sleep 0.2
done
mariadb --no-defaults --socket="$WORK/mysql.sock" -uroot <<SQL
CREATE USER 'kavrin'@'%' IDENTIFIED BY 'kavrin_pw';
CREATE USER 'kavrin'@'localhost' IDENTIFIED BY 'kavrin_pw';
GRANT ALL PRIVILEGES ON *.* TO 'kavrin'@'%' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO 'kavrin'@'localhost' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL

# PostgreSQL
PG_BIN=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
mkdir -p "$WORK/pg" "$WORK/pgsock"
if [[ $(id -u) -eq 0 ]]; then chown postgres "$WORK/pg" "$WORK/pgsock"; fi
echo "kavrin_pw" >"$WORK/pwfile"; chmod 644 "$WORK/pwfile"
"${RUN_AS[@]}" "$PG_BIN/initdb" -D "$WORK/pg" -U kavrin --pwfile="$WORK/pwfile" \
  --auth-local=trust --auth-host=scram-sha-256 -E UTF8 >"$WORK/pg-init.log" 2>&1
"${RUN_AS[@]}" "$PG_BIN/pg_ctl" -D "$WORK/pg" -w -t 300 -l "$WORK/pg/server.log" \
  -o "-p $PG_PORT -k $WORK/pgsock -c listen_addresses=127.0.0.1 -c max_connections=300 -c fsync=off" start >/dev/null

export KAVRIN_TEST_MYSQL_HOST=127.0.0.1 KAVRIN_TEST_MYSQL_PORT=$MYSQL_PORT
export KAVRIN_TEST_MYSQL_USER=kavrin KAVRIN_TEST_MYSQL_PASSWORD=kavrin_pw
export KAVRIN_TEST_PG_HOST=127.0.0.1 KAVRIN_TEST_PG_PORT=$PG_PORT
export KAVRIN_TEST_PG_USER=kavrin KAVRIN_TEST_PG_PASSWORD=kavrin_pw
export KAVRIN_REQUIRE_SERVERS=${KAVRIN_REQUIRE_SERVERS:-1}

set +e
"$@"
status=$?
set -e
exit $status
