# fish completion for sightcheck(1)
#
# Completes the flags -fetch, -gui, -outfile and -roots (one or two dashes, alone or in their "="
# form), the values of -fetch=, commands for -gui, and exported variable names for -outfile and
# -roots. The first word that is not a flag, or "--", ends the flags: every word after it is a
# path, and directories are offered.

# True while the words before the cursor are still flags and their values.
function __sightcheck_in_flags
    set -l words (commandline -opc)
    set -l expects_value 0
    for word in $words[2..-1]
        if test $expects_value = 1
            set expects_value 0
        else if test "$word" = --
            return 1
        else if not string match -qr -- '^-.' $word
            return 1
        else if string match -qr -- '^--?(gui|outfile|roots)$' $word
            set expects_value 1
        end
    end
    return 0
end

complete -c sightcheck -f
# -fetch alone means true and takes no next word: its values come only in the "=" form.
function __sightcheck_fetch_values
    set -l flag (string match -r -- '^--?fetch=' (commandline -ct))
    and printf '%s\n' $flag"true" $flag"false"
end

complete -c sightcheck -n __sightcheck_in_flags -o fetch -l fetch \
    -d 'Fetch from the remotes; -fetch=false fetches nothing'
complete -c sightcheck -n '__sightcheck_in_flags; and __sightcheck_fetch_values >/dev/null' \
    -a '(__sightcheck_fetch_values)' -d 'Fetch or not'
complete -c sightcheck -n __sightcheck_in_flags -o gui -l gui -x -a '(__fish_complete_command)' \
    -d 'Git client started on each repository'
complete -c sightcheck -n __sightcheck_in_flags -o outfile -l outfile -r -F -a '(set -xn)' \
    -d 'Variable holding the journal path, or the path'
complete -c sightcheck -n __sightcheck_in_flags -o roots -l roots -x -a '(set -xn)' \
    -d 'Variable listing the root folders'
complete -c sightcheck -n 'not string match -q -- "-*" (commandline -ct)' \
    -a '(__fish_complete_directories (commandline -ct) Repository)'
