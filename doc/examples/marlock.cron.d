# /etc/cron.d/marlock: mail runs of the marlock system in
# /var/spool/ftn/marlock, as the user ftn.
#
# ftn is the user Debian's binkd runs as: binkd, its exec lines and these
# runs then share one owner for the inbound, the outbound and the system's
# files. Without binkd, make such a user first:
#   adduser --system --group --home /var/spool/ftn ftn
# and give it the system's directory (and the PCBoard bases, if they live
# elsewhere):
#   chown -R ftn:ftn /var/spool/ftn/marlock
#
# EXPORT every five minutes, IMPORT between them for what the mailer has
# received (or let binkd start the IMPORT, see binkd.conf here). flock waits
# for a run that is still going instead of letting the second one give up.
# Errors and warnings reach cron's mail through standard error; every run is
# in MARLOCK.LOG. marlock takes the system's directory from MARLOCK_DIR;
# a MARLOCK.CFG with DOS paths needs MARLOCK_DRIVES as well, for example
#   MARLOCK_DRIVES=C=/srv/pcb
# A system with downlinks runs TOSS in place of IMPORT.
SHELL=/bin/sh
PATH=/usr/bin:/bin
MARLOCK_DIR=/var/spool/ftn/marlock

*/5 * * * *	ftn	flock $MARLOCK_DIR/MARLOCK.LCK marlock EXPORT >/dev/null
2-59/5 * * * *	ftn	flock $MARLOCK_DIR/MARLOCK.LCK marlock IMPORT >/dev/null
