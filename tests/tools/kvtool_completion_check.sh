#!/usr/bin/env bash
# The bash completion of kvtool against kvtool itself: every command that `kvtool --help` lists is offered, and the
# options of the administrators' commands complete.
#   kvtool_completion_check.sh KVTOOL COMPLETION-FILE
set -uo pipefail
kvtool=$1
# shellcheck source=/dev/null
source "$2"

complete_line() { # WORDS... : COMPREPLY for the last word
    COMP_WORDS=(kvtool "$@")
    COMP_CWORD=$#
    COMPREPLY=()
    _kvtool
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}

failures=0
expect() { # WHAT EXPECTED ACTUAL
    if [ "$2" != "$3" ]; then
        echo "FAIL $1: expected \"$2\", got \"$3\""
        failures=$((failures + 1))
    fi
}

offered=" $(complete_line '') "
listed=$("$kvtool" --help | sed -n 's/^  \([a-z-][a-z-]*\) .*/\1/p' | sort -u)
[ -n "$listed" ] || { echo "FAIL kvtool --help lists no command"; exit 1; }
for command in $listed; do
    case $offered in
        *" $command "*) ;;
        *) echo "FAIL command $command of kvtool --help is not completed"; failures=$((failures + 1)) ;;
    esac
done
expect "pl" "plan " "$(complete_line pl)"
expect "plan --" "--download --json " "$(complete_line plan --)"
expect "plan in" "internet=off " "$(complete_line plan in)"
expect "update --" "--yes " "$(complete_line update --)"
expect "container c" "compress " "$(complete_line container c)"
expect "--block-size 1" "128K 1M " "$(complete_line container compress --block-size 1)"
expect "settings" "create dump " "$(complete_line settings '')"
[ "$failures" -eq 0 ] && echo "kvtool completion: $(echo "$listed" | wc -w) commands checked"
exit "$failures"
