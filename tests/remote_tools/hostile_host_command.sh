#!/bin/sh
# The forced command of a hostile host's sshd: the metrics script gets 1 GB
# of output, ps a listing with a 300-digit pid, and "flood" 1 GB as well;
# every other command runs as it was sent.
case "$SSH_ORIGINAL_COMMAND" in
  *__PALLEX_METRICS_V1*|flood) exec head -c 1000000000 /dev/zero ;;
  "ps -eo "*)
    pid=$(head -c 300 /dev/zero | tr '\0' 9)
    printf '%s root 0.0 0.0 00:01 sh sh -c x\n' "$pid"
    exit 0 ;;
esac
exec /bin/sh -c "$SSH_ORIGINAL_COMMAND"
