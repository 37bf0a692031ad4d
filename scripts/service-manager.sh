# Sourced by install.sh and demo.sh: the service manager at the socket the agent will use
# ($WENDREL_SCM_SOCKET, else /run/wendrel-scm.sock). A wendrel-scmd running elsewhere (another
# user's, with a socket of its own) is not it.
scm_socket=${WENDREL_SCM_SOCKET:-/run/wendrel-scm.sock}
scm_sc=${scm_sc:-/usr/local/sbin/wendrel-sc}

# Whether a manager answers at $scm_socket, asked the way the agent asks it.
scm_answers() {
  local out
  out=$(WENDREL_SCM_SOCKET=$scm_socket "$scm_sc" query Wendrel 2>&1) || true
  [[ -n $out && $out != *"OpenSCManager FAILED"* ]]
}

# Waits up to 10 s for the manager to answer at $scm_socket.
scm_wait() {
  local _
  for _ in $(seq 100); do
    scm_answers && return 0
    sleep 0.1
  done
  scm_answers
}
