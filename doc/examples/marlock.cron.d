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
# in MARLOCK.LOG.
SHELL=/bin/sh
PATH=/usr/bin:/bin

*/5 * * * *	ftn	cd /var/spool/ftn/marlock && flock MARLOCK.LCK marlock EXPORT >/dev/null
2-59/5 * * * *	ftn	cd /var/spool/ftn/marlock && flock MARLOCK.LCK marlock IMPORT >/dev/null
