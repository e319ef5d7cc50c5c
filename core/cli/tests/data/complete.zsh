# Completes the line given as $1 in an interactive zsh under zpty, with the completion script
# $FN/_dravo sourced and $BIN first on PATH, and prints every word offered as "HIT:<word>".
zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "PATH=$BIN:\$PATH; fpath=($FN \$fpath); PS1='%% '; autoload -U compinit; compinit -u -D; source $FN/_dravo"
zpty -w z 'compadd () { if [[ " $* " == *" -O "* || " $* " == *" -A "* || " $* " == *" -D "* ]]; then builtin compadd "$@"; return; fi; local -a __hits; builtin compadd -A __hits "$@"; local r=$?; local h; for h in $__hits; do print -r -- "HIT:$h"; done; builtin compadd "$@"; return $r; }'
zpty -w z 'print READ""Y'
zpty -r z out '*READY*'
zpty -w -n z "$1"$'\t'
out=""
integer n=0
while (( n++ < 100 )); do
  zpty -r -t z chunk && out+=$chunk
  [[ $out == *$'\a'* || $out == *HIT:* ]] && { sleep 1; while zpty -r -t z chunk; do out+=$chunk; done; break }
  sleep 0.1
done
print -r -- "$out" | tr -d "\r" | grep -a -o "HIT:[^[:cntrl:]]*" | sort -u
zpty -d z
