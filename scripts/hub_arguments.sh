# Sourced by scripts/run: reads the hub's arguments as the program reads
# them and completes them for a run on this computer.
#
# The program takes each option as a whole argument (there is no
# "--option=value" form); an option's value is the next argument, whatever
# it looks like; the last of a repeated option wins; --aide, --help or -h
# end the reading. A word it does not know, an option without its value or
# a port that is not one make it print its usage instead of starting.
#
#   vemro_hub_arguments ARGUMENT...
#
# sets:
#   vemro_arguments  what the program is given: the arguments, then
#                    --virtuelle unless they say where the machine is
#                    (--port, --reseau, --virtuelle, --vitesse-virtuelle),
#                    then --donnees and the user's state folder unless they
#                    name one; the arguments as they are when the program
#                    will print its usage
#   vemro_serves     yes when the hub starts and serves; no for the usage,
#                    --code and --pendant
#   vemro_simulated  yes when the hub drives the simulated machine
#   vemro_port       the port it listens on ("" for --ecoute 0: the system
#                    chooses, and the banner tells)
#   vemro_state      its state folder
vemro_hub_arguments() {
  vemro_arguments=("$@")
  vemro_serves=yes
  vemro_simulated=yes
  vemro_port=46590
  vemro_state=""
  local arguments=("$@") i=0 option value named=no state_named=no
  while [ "$i" -lt "${#arguments[@]}" ]; do
    option=${arguments[$i]}
    i=$((i + 1))
    case "$option" in
      --aide | --help | -h)
        vemro_serves=no
        return 0
        ;;
      --virtuelle)
        named=yes
        vemro_simulated=yes
        ;;
      --sans-annonce) ;;
      --code | --pendant) vemro_serves=no ;;
      --port | --reseau | --vitesse-virtuelle | --ignorer | --ecoute | --nom | --studio | --donnees | --profil | \
        --machine | --langue)
        if [ "$i" -ge "${#arguments[@]}" ]; then
          vemro_serves=no
          return 0
        fi
        value=${arguments[$i]}
        i=$((i + 1))
        case "$option" in
          --port | --reseau)
            named=yes
            vemro_simulated=no
            ;;
          --vitesse-virtuelle)
            named=yes
            vemro_simulated=yes
            ;;
          --donnees)
            state_named=yes
            vemro_state=$value
            ;;
          --ecoute)
            if ! vemro_port=$(vemro_listen_port "$value"); then
              vemro_serves=no
              return 0
            fi
            ;;
        esac
        ;;
      *)
        vemro_serves=no
        return 0
        ;;
    esac
  done
  [ "$named" = yes ] || vemro_arguments+=(--virtuelle)
  if [ "$state_named" = no ]; then
    vemro_state="${XDG_STATE_HOME:-$HOME/.local/state}/vemro-hub"
    vemro_arguments+=(--donnees "$vemro_state")
  fi
  [ "$vemro_port" = 0 ] && vemro_port=""
  return 0
}

# The listen port as the program reads --ecoute: decimal digits with an
# optional leading '+', 0 to 65535; fails for anything else.
vemro_listen_port() {
  local digits=${1#+}
  [[ $digits =~ ^[0-9]+$ ]] || return 1
  while [[ $digits == 0?* ]]; do digits=${digits#0}; done
  [ "${#digits}" -le 5 ] && [ "$((10#$digits))" -le 65535 ] || return 1
  echo "$((10#$digits))"
}
