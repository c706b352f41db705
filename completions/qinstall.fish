# fish completion for qinstall
# The method only joined with "=" (--backup=METHOD): the option takes no
# word after it, so no -r.
complete -c qinstall -l backup -f -d 'Make a backup of each existing destination file' -a '
  none\t"Never make backups (even if --backup is given)"
  off\t"Never make backups (even if --backup is given)"
  simple\t"Always make simple backups"
  never\t"Always make simple backups"
  existing\t"Numbered if numbered backups exist, simple otherwise"
  nil\t"Numbered if numbered backups exist, simple otherwise"
  numbered\t"Make numbered backups"
  t\t"Make numbered backups"'
complete -c qinstall -s b -d 'Like --backup but does not accept an argument'
complete -c qinstall -s c -d '(ignored)'
complete -c qinstall -s C -l compare -d 'Leave an identical destination untouched'
complete -c qinstall -s d -l directory -d 'Treat all arguments as directory names'
complete -c qinstall -s D -d 'Create all leading components of DEST except the last'
complete -c qinstall -s g -l group -x -a '(__fish_complete_groups)' -d 'Set group ownership'
complete -c qinstall -s m -l mode -x -d 'Set permission mode (as in chmod)'
complete -c qinstall -s o -l owner -x -a '(__fish_complete_users)' -d 'Set ownership'
complete -c qinstall -s p -l preserve-timestamps -d 'Apply access/modification times of SOURCE files'
complete -c qinstall -s s -l strip -d 'Strip symbol tables'
complete -c qinstall -l strip-program -x -a '(__fish_complete_command)' -d 'Program used to strip binaries'
complete -c qinstall -s S -l suffix -x -d 'Override the usual backup suffix'
complete -c qinstall -s t -l target-directory -x -a '(__fish_complete_directories)' -d 'Copy all SOURCE arguments into DIRECTORY'
complete -c qinstall -s T -l no-target-directory -d 'Treat DEST as a normal file'
complete -c qinstall -s v -l verbose -d 'Print the name of each directory as it is created'
complete -c qinstall -l preserve-context -d 'Preserve SELinux security context'
complete -c qinstall -s Z -d 'Set SELinux security context to the default type'
complete -c qinstall -l context -f -d 'Set SELinux security context of destination file'
complete -c qinstall -l keep-debug -x -a '(__fish_complete_directories)' -d 'With -s, keep the debug information in a file under DIR'
complete -c qinstall -l pairs-from -r -F -d 'Install the SOURCE DEST pairs of names in FILE'
complete -c qinstall -l zero -d 'With --pairs-from, names end with a NUL byte'
complete -c qinstall -l jobs -x -d 'With --pairs-from, install up to N pairs at the same time'
complete -c qinstall -l inherit-acl -d 'Keep the entries the directory\'s default ACL gives a new file'
complete -c qinstall -l keep-backups -x -d 'Keep only the N newest numbered backups'
complete -c qinstall -l reflink -f -a 'auto always never' -d 'Clone the data where the file system can'
complete -c qinstall -l link -x -a 'hard symbolic absolute relative' -d 'Make each destination a link to its SOURCE instead of a copy'
complete -c qinstall -l ids-from -x -a '(__fish_complete_directories)' -d 'Look -o and -g names up in DIR/passwd and DIR/group'
complete -c qinstall -l preview -d 'Print what -v would print, and change nothing'
complete -c qinstall -l progress -d 'Show a status line on standard error when it is a terminal'
complete -c qinstall -l help -d 'Display help and exit'
complete -c qinstall -l version -d 'Output version information and exit'
complete -c qinstall -l atomic -d 'Make each file under a temporary name, then rename it into place'
complete -c qinstall -l all-or-nothing -d 'Put the files in place only if every operand succeeds'
complete -c qinstall -l sync -d 'Flush each file and its directory to the disk'
complete -c qinstall -l clamp-mtime -f -d 'Give installed files no time later than EPOCH'
complete -c qinstall -l record -r -F -d 'Append an mtree entry for each file and directory'
complete -c qinstall -l record-root -x -a '(__fish_complete_directories)' -d 'Record names as ./NAME below DIR'
complete -c qinstall -l unprivileged -d 'Change no owner or group; record -o and -g instead'
complete -c qinstall -l record-digest -f -a 'sha256 sha512' -d 'With --record or --finish-record, add the digest of each file'
complete -c qinstall -l record-tags -x -d 'With --record or --finish-record, add tags=TAGS to the entries'
complete -c qinstall -l finish-record -r -F -d 'Rewrite the record FILE as the sorted manifest of the tree'
complete -c qinstall -l verify -r -F -d 'List each difference between the tree and the record FILE'
complete -c qinstall -l uninstall -r -F -d 'Remove what the record FILE lists, keeping what changed'
# Operands: directories after -d, files otherwise.
complete -c qinstall -n '__fish_contains_opt -s d directory' -x -a '(__fish_complete_directories)'
