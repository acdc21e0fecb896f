# Sourced by scripts/run: what it prints before the hub starts, the lines
# to try the hub with. The curl lines run as printed in bash (once PORT and
# CODE, when they show, are replaced) and print the hub's answer followed
# by a line feed.
#
#   vemro_run_hints MACHINE PORT STATE
#
# MACHINE says which machine the hub drives ("the simulated machine"),
# PORT is the port it listens on ("" when the banner will tell), STATE its
# state folder (its --donnees).
vemro_run_hints() {
  local machine=$1 port=$2 state=$3
  local when="Once its banner shows, try:" code
  if [ -z "$port" ]; then
    port=PORT
    when="Once its banner shows the port (PORT below), try:"
  fi
  if vemro_code_kept_in "$state"; then
    echo "Vemro Link starts below on $machine; its pairing code is kept in $state/code."
    code="\$(cat $(printf '%q' "$state/code"))"
  else
    echo "Vemro Link starts below on $machine. Its state folder $state cannot be written:"
    echo "its pairing code is only in its banner this time (CODE below), and a new one comes"
    echo "at each start until the folder can be written."
    code=CODE
  fi
  cat <<EOT
$when
  curl -s -w '\n' http://127.0.0.1:$port/hub/v1/info
  curl -s -w '\n' -H "Authorization: Bearer $code" http://127.0.0.1:$port/hub/v1/status
  (a browser: http://127.0.0.1:$port/ serves the front-end given with --studio <folder>)
EOT
}

# Whether the file "code" of the state folder $1 holds the hub's pairing
# code once the hub has started: the hub takes a valid code that it finds
# there (8 symbols, blanks around and lower case allowed), and otherwise
# writes its own, which it can when the folder can be written, or created.
vemro_code_kept_in() {
  local state=$1 kept folder
  if [ -f "$state/code" ] && [ -r "$state/code" ]; then
    kept=$(< "$state/code")
    kept=${kept#"${kept%%[![:space:]]*}"}
    kept=${kept%"${kept##*[![:space:]]}"}
    [[ ${kept^^} =~ ^[2-9A-HJKMNP-Z]{8}$ ]] && return 0
  fi
  # The folder, or the nearest of its parents that exists, where the hub
  # creates it.
  folder=$state
  while [ ! -e "$folder" ] && [ ! -L "$folder" ]; do
    folder=$(dirname -- "$folder")
  done
  [ -d "$folder" ] && [ -w "$folder" ] && [ -x "$folder" ]
}
