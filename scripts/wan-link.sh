# The emulated wide-area link of the benchmarks (scripts/bench-wan, scripts/bench-delta), sourced
# by them once their run's folder $data exists. It needs their log and die, a NAME for the network
# namespaces in $link_name, and $link_label and the array link_notes for check_link's note;
# $ngx_log_buffer, where set, replaces the access log's "buffer=64k" (empty: each line at once).
#
# The link: two network namespaces, a server and a client, each with a tap device; the server's tap
# is a port of a vde_switch hub and the client's tap is wired to the hub through wirefilter, which
# delays each direction by half the round trip and limits the bandwidth (its queue one
# bandwidth-delay product long, as a router's). nginx serves the server side (start_nginx), over
# HTTPS with a certificate of a test authority made for the run (make_authority), which the client
# namespace's commands trust instead of the system's authorities.
#
# Runs as root. Needs the Debian packages vde-switch, vde-wirefilter, nginx-light, curl,
# iputils-ping, iproute2 and openssl.

# Before measuring, a link must show its round trip within 10% (at least 2 ms) and at least 80% of
# its bandwidth as payload (TCP and Ethernet headers take 5%); a link without a cap at least
# 500 Mbit/s, so that it stays out of the way of the small-file figures.
rtt_tolerance_percent=10
throughput_floor_percent=80
uncapped_floor_mbit=500
server_ip=10.77.0.1
# nginx: plain HTTP (the link check), HTTPS with HTTP/1.1 alone, HTTPS that offers HTTP/2.
plain_port=8080
h1_port=8443
h2_port=8444
server_name=vk-server.test
client_ip=10.77.0.2
server_ns="$link_name-server-$$"
client_ns="$link_name-client-$$"
net="$data/net"
nginx_pid=""

# --- the link ---
# Commands in the namespaces; in the client's trusting the test authority alone, and knowing the
# server by a name (WinHTTP under Wine fails its TLS handshake with a bare address). Each ends in
# exec, so that a command started in the background has the pid that $! names.
in_server=(ip netns exec "$server_ns")
in_client=(ip netns exec "$client_ns" sh -c 'mount --bind "$0/ca.pem" /etc/ssl/certs/ca-certificates.crt &&
  mount --bind "$0/hosts" /etc/hosts && exec "$@"' "$data/tls")
server() { "${in_server[@]}" "$@"; }
client() { "${in_client[@]}" "$@"; }

# link_up RTT_MS MBIT: the two namespaces, the hub, the wire.
link_up() {
  local rtt=$1 mbit=$2
  mkdir -p "$net"
  ip netns add "$server_ns"
  ip netns add "$client_ns"
  local ns
  for ns in "$server_ns" "$client_ns"; do
    ip -n "$ns" link set lo up
    ip -n "$ns" tuntap add dev vkwan mode tap
  done
  server vde_switch --daemon --hub --tap vkwan --sock "$net/hub" --pidfile "$net/hub.pid" \
    </dev/null >"$net/hub.log" 2>&1
  for _ in $(seq 50); do [ -S "$net/hub/ctl" ] && break; sleep 0.1; done
  local filter=(-d $((rtt / 2)))
  if [ "$mbit" != 0 ]; then
    local bytes_per_second=$((mbit * 1000000 / 8))
    filter+=(-b "$bytes_per_second" -c $((bytes_per_second * rtt / 1000)))
  fi
  # wirefilter reads management commands on its standard input and ends at its end: a pipe that
  # never closes keeps it running. Its session id is in wire.pid, so that the clean-up ends both.
  ip netns exec "$client_ns" setsid -f sh -c 'echo $$ >"$0"; sleep infinity | exec wirefilter "$@"' \
    "$net/wire.pid" -v "$net/hub:tap://vkwan" "${filter[@]}" </dev/null >"$net/wire.log" 2>&1
  for _ in $(seq 50); do [ -s "$net/wire.pid" ] && break; sleep 0.1; done
  ip -n "$server_ns" addr add "$server_ip/24" dev vkwan
  ip -n "$client_ns" addr add "$client_ip/24" dev vkwan
  ip -n "$server_ns" link set vkwan up
  ip -n "$client_ns" link set vkwan up
  # Static neighbours: no ARP exchange in the first measured round trip.
  ip -n "$server_ns" neigh replace "$client_ip" lladdr "$(ip -n "$client_ns" -br link show vkwan | awk '{ print $3 }')" dev vkwan
  ip -n "$client_ns" neigh replace "$server_ip" lladdr "$(ip -n "$server_ns" -br link show vkwan | awk '{ print $3 }')" dev vkwan
}

link_down() {
  stop_nginx
  if [ -s "$net/wire.pid" ]; then kill -TERM -- "-$(cat "$net/wire.pid")" 2>/dev/null || true; fi
  if [ -s "$net/hub.pid" ]; then kill -TERM "$(cat "$net/hub.pid")" 2>/dev/null || true; fi
  rm -f "$net/wire.pid" "$net/hub.pid"
  ip netns del "$client_ns" 2>/dev/null || true
  ip netns del "$server_ns" 2>/dev/null || true
}

# --- the test authority and the server's certificate for its address ---
make_authority() {
  local tls="$data/tls"
  mkdir -p "$tls"
  openssl req -x509 -new -nodes -newkey rsa:2048 -sha256 -days 2 -keyout "$tls/ca.key" -out "$tls/ca.pem" \
    -subj "/CN=Vor Kalimet bench authority" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -new -nodes -newkey rsa:2048 -sha256 -keyout "$tls/server.key" -out "$tls/server.csr" \
    -subj "/CN=$server_name" 2>/dev/null
  printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$server_name" >"$tls/ext.cnf"
  printf '127.0.0.1 localhost\n%s %s\n' "$server_ip" "$server_name" >"$tls/hosts"
  openssl x509 -req -sha256 -days 2 -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
    -CAcreateserial -extfile "$tls/ext.cnf" -out "$tls/server.pem" 2>/dev/null
}

# --- nginx in the server namespace, on the three ports above ---
www="$data/www"
ngx="$data/nginx"
stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    kill -TERM "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  nginx_pid=""
}
start_nginx() {
  mkdir -p "$ngx/logs" "$ngx/tmp" "$www"
  # keepalive_requests also bounds the requests of one HTTP/2 connection (1,000 by default).
  cat >"$ngx/nginx.conf" <<CONF
user root root;
worker_processes 1;
error_log $ngx/logs/error.log;
pid $ngx/logs/nginx.pid;
events { worker_connections 1024; }
http {
  log_format wan '\$server_port \$server_protocol \$status \$request_uri \$body_bytes_sent \$bytes_sent';
  access_log $ngx/logs/access.log wan ${ngx_log_buffer-buffer=64k};
  client_body_temp_path $ngx/tmp/body;
  proxy_temp_path $ngx/tmp/proxy;
  fastcgi_temp_path $ngx/tmp/fastcgi;
  uwsgi_temp_path $ngx/tmp/uwsgi;
  scgi_temp_path $ngx/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  ssl_certificate $data/tls/server.pem;
  ssl_certificate_key $data/tls/server.key;
  ssl_session_cache shared:wan:1m;
  root $www;
  server { listen $server_ip:$plain_port; }
  server { listen $server_ip:$h1_port ssl; }
  server { listen $server_ip:$h2_port ssl http2; }
}
CONF
  # A watchdog ends it after two hours even if the clean-up never runs.
  "${in_server[@]}" setsid timeout 120m nginx -p "$ngx" -c "$ngx/nginx.conf" -g 'daemon off;' \
    </dev/null >"$ngx/logs/stdout.log" 2>&1 &
  nginx_pid=$!
  for _ in $(seq 50); do
    if server bash -c "exec 3<>/dev/tcp/$server_ip/$h2_port" 2>/dev/null; then return 0; fi
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$ngx/logs/stdout.log" "$ngx/logs/error.log" >&2 2>/dev/null || true
  die "nginx did not start"
}
h1="https://$server_name:$h1_port"
h2="https://$server_name:$h2_port"

# check_link RTT_MS MBIT: refuses to measure on a link that is not what it claims.
check_link() {
  local rtt=$1 mbit=$2
  local measured
  measured=$(client ping -n -q -c 20 -i 0.05 "$server_ip" | awk -F/ '/^rtt/ { print $5 }')
  [ -n "$measured" ] || die "no ping over the link"
  local slack=$((rtt * rtt_tolerance_percent / 100))
  [ $slack -ge 2 ] || slack=2
  awk -v m="$measured" -v r="$rtt" -v s="$slack" 'BEGIN { exit !(m >= r - s && m <= r + s) }' ||
    die "round trip $measured ms, expected $rtt ± $slack ms"
  # A file of about 10 s at the cap (256 MiB without one) tells the throughput: long enough that
  # the slow start over 150 ms, about a second, costs little of it.
  local probe=$((256 * MiB))
  [ "$mbit" != 0 ] && probe=$((mbit * 1000000 / 8 * 10))
  head -c "$probe" /dev/zero >"$www/probe"
  local speed
  speed=$(client curl -s -S --fail -o /dev/null -w '%{speed_download}' "http://$server_ip:$plain_port/probe")
  rm -f "$www/probe"
  link_mbit=$(awk -v s="$speed" 'BEGIN { printf "%.1f", s * 8 / 1000000 }')
  if [ "$mbit" != 0 ]; then
    awk -v m="$link_mbit" -v c="$mbit" -v f="$throughput_floor_percent" 'BEGIN { exit !(m >= c * f / 100 && m <= c * 1.02) }' ||
      die "throughput $link_mbit Mbit/s, expected at least $throughput_floor_percent% of $mbit Mbit/s"
  else
    awk -v m="$link_mbit" -v f="$uncapped_floor_mbit" 'BEGIN { exit !(m >= f) }' ||
      die "throughput $link_mbit Mbit/s without a cap, expected at least $uncapped_floor_mbit"
  fi
  local cap="$mbit Mbit/s"
  [ "$mbit" != 0 ] || cap="no cap"
  link_notes+=("$link_label: round trip $measured ms idle, $link_mbit Mbit/s of payload over one connection ($cap)")
  log "${link_notes[-1]}"
}
