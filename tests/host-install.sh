#!/bin/sh
# Runs a container test on a host that has an install of brindlemoor of its own: a database in
# /srv/brindlemoor that the service would refuse (an HourlyReport of 15 columns), a log directory
# with a control file, the command below /usr/local and its unit, enabled. What the host has
# already is left as it is; what is missing is made for the test's time alone, marked as the
# test's, and removed after it, also after an earlier run that was cut short. The test must pass
# all the same: the containers see nothing of it.
#
#   tests/host-install.sh RECORD TEST [ARGUMENT...]
#
# RECORD is a file of the build tree where the paths this makes are kept while it runs.
set -eu
record=$1
shift
mark="made by the tests of brindlemoor: tests/host-install.sh"

# Removes what the record names, deepest first, each only if it is this script's.
remove_planted() {
    [ -f "$record" ] || return 0
    sort -r "$record" | while read -r path; do
        if [ -d "$path" ] && [ ! -L "$path" ]; then
            rmdir "$path" 2> /dev/null || true
        elif [ -L "$path" ] || grep -qF "$mark" "$path" 2> /dev/null; then
            rm -f "$path"
        fi
    done
    rm -f "$record"
}
remove_planted
trap remove_planted EXIT

# Makes a directory and those that lead to it where missing, each recorded.
plant_dir() {
    [ -d "$1" ] && return 0
    plant_dir "$(dirname "$1")"
    mkdir "$1"
    echo "$1" >> "$record"
}
# Writes a file, or a link, where there is none, and records it.
plant_file() {  # path, mode, text
    [ -e "$1" ] || [ -L "$1" ] && return 0
    plant_dir "$(dirname "$1")"
    echo "$1" >> "$record"
    printf '%s\n' "$3" > "$1"
    chmod "$2" "$1"
}
plant_link() {  # path, target
    [ -e "$1" ] || [ -L "$1" ] && return 0
    plant_dir "$(dirname "$1")"
    echo "$1" >> "$record"
    ln -s "$2" "$1"
}

plant_file /usr/local/sbin/brindlemoor 0755 "#!/bin/sh
# $mark
exit 1"
plant_file /usr/local/lib/systemd/system/brindlemoor.service 0644 "# $mark
[Service]
ExecStart=/usr/local/sbin/brindlemoor
[Install]
WantedBy=multi-user.target"
plant_link /etc/systemd/system/multi-user.target.wants/brindlemoor.service \
    /usr/local/lib/systemd/system/brindlemoor.service
plant_file /var/log/brindlemoor/status.log 0644 "RUN $mark"
if [ ! -e /srv/brindlemoor/brindlemoor.db ]; then
    plant_dir /srv/brindlemoor
    echo /srv/brindlemoor/brindlemoor.db >> "$record"
    columns=$(seq -s , -f 'c%g' 15)
    sqlite3 /srv/brindlemoor/brindlemoor.db "CREATE TABLE HourlyReport ($columns); CREATE TABLE mark (t);
                                            INSERT INTO mark VALUES ('$mark')"
fi

status=0
sh "$@" || status=$?
exit "$status"
