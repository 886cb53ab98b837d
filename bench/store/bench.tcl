# bench.tcl BUILD_DIR COUNT
# bench.tcl -trace DIR COUNT      (the phases counted under strace)
#
# Stores COUNT pairs (16-byte keys, 100-byte values), fetches them all in
# random order, walks all keys and deletes half: through Storage=Sdbm, through
# the page-file database called from C++ (pagedb_bench), and through SQLite's
# Tcl binding (a table with a primary key; every step in one transaction, and
# in autocommit mode). Then counts the system calls of single operations.

package require ivra::store::sdbm
package require sqlite3

proc workload {count} {
    global keys shuffled half value
    set keys {}
    for {set i 0} {$i < $count} {incr i} {
        lappend keys [format key%013d $i]
    }
    expr {srand(42)}
    set tagged {}
    foreach k $keys {
        lappend tagged [list [expr {rand()}] $k]
    }
    set shuffled {}
    foreach pair [lsort -index 0 -real $tagged] {
        lappend shuffled [lindex $pair 1]
    }
    set half {}
    foreach {k -} $shuffled {
        lappend half $k
    }
    set value [string repeat v 100]
}

# Operations per second of a script that performs count operations.
proc rate {count script} {
    set usec [lindex [time {uplevel 1 $script}] 0]
    expr {$count / ($usec / 1e6)}
}

proc ivraStore {s keys value} { foreach k $keys { $s set $k $value } }
proc ivraFetch {s keys} { foreach k $keys { $s set $k } }
proc ivraIterate {s} {
    set n 0
    for {set k [$s firstkey]} {$k ne ""} {set k [$s nextkey]} { incr n }
    return $n
}
proc ivraDelete {s keys} { foreach k $keys { $s unset $k } }

proc sqlStore {db keys value} {
    foreach k $keys { $db eval {INSERT INTO t VALUES($k, $value)} }
}
proc sqlFetch {db keys} {
    foreach k $keys { $db onecolumn {SELECT v FROM t WHERE k = $k} }
}
proc sqlIterate {db} {
    set n 0
    $db eval {SELECT k FROM t} { incr n }
    return $n
}
proc sqlDelete {db keys} {
    foreach k $keys { $db eval {DELETE FROM t WHERE k = $k} }
}

proc newSqlite {file} {
    file delete $file $file-journal
    sqlite3 db $file
    db eval {CREATE TABLE t(k TEXT PRIMARY KEY, v TEXT)}
}

# The four steps through each contender; results in the array rates(contender,step).
proc measure {dir build count} {
    global keys shuffled half value rates
    set n [llength $keys]
    set nh [llength $half]

    ::ivra::store::Storage=Sdbm create s
    s open [file join $dir ivra]
    set rates(ivra,store) [rate $n {ivraStore s $keys $value}]
    set rates(ivra,fetch) [rate $n {ivraFetch s $shuffled}]
    set rates(ivra,iterate) [rate $n {
        if {[ivraIterate s] != $n} { error "walk lost keys" }
    }]
    set rates(ivra,delete) [rate $nh {ivraDelete s $half}]
    s destroy

    foreach line [split [exec [file join $build store pagedb_bench] $dir $count] \n] {
        lassign $line step r
        set rates(c++,$step) $r
    }

    newSqlite [file join $dir sqlite-txn]
    set rates(txn,store) [rate $n {db transaction { sqlStore db $keys $value }}]
    set rates(txn,fetch) [rate $n {db transaction { sqlFetch db $shuffled }}]
    set rates(txn,iterate) [rate $n {db transaction { sqlIterate db }}]
    set rates(txn,delete) [rate $nh {db transaction { sqlDelete db $half }}]
    db close

    # Autocommit stores and deletes wait for the disk once per statement;
    # they are timed over a slice of the workload.
    set slice [expr {min($n, 2000)}]
    newSqlite [file join $dir sqlite-auto]
    db transaction { sqlStore db [lrange $keys $slice end] $value }
    set rates(auto,store) [rate $slice {sqlStore db [lrange $keys 0 $slice-1] $value}]
    set rates(auto,fetch) [rate $n {sqlFetch db $shuffled}]
    set rates(auto,iterate) [rate $n {sqlIterate db}]
    set rates(auto,delete) [rate $slice {sqlDelete db [lrange $half 0 $slice-1]}]
    db close
}

proc report {count} {
    global rates
    puts [format "%d pairs, 16-byte keys, 100-byte values; operations per second" $count]
    puts [format "%-8s %14s %14s %14s %14s" "" "Storage=Sdbm" "C++ direct" "SQLite txn" "SQLite auto"]
    foreach step {store fetch iterate delete} {
        set row [format %-8s $step]
        foreach who {ivra c++ txn auto} {
            append row [format " %14.0f" $rates($who,$step)]
        }
        puts $row
    }
    puts "(SQLite autocommit store and delete timed over 2000 statements)"
    puts [format "one bare 1 KB pread of a page costs %.2f us here, one pwrite %.2f us" \
        [expr {1e6 / $rates(c++,pread)}] [expr {1e6 / $rates(c++,pwrite)}]]
    set f [expr {$rates(ivra,fetch) / $rates(auto,fetch)}]
    set ft [expr {$rates(ivra,fetch) / $rates(txn,fetch)}]
    set st [expr {$rates(ivra,store) / $rates(txn,store)}]
    puts [format "fetch through Tcl / SQLite autocommit:     %6.1fx  (target >= 10x; vs SQLite in a transaction %.1fx)" $f $ft]
    puts [format "store through Tcl / SQLite in a transaction: %6.1fx  (target >= 2x)" $st]
}

# --- System call counts -------------------------------------------------
#
# In -trace mode each phase is preceded by a marker (a failed access of a
# path naming the phase), so that the strace log can be cut into phases.

proc mark {phase} {
    file exists /ivra-bench-phase/$phase
}

proc tracePhases {dir count} {
    global keys shuffled value
    ::ivra::store::Storage=Sdbm create s
    s open [file join $dir traced]
    mark store-new
    ivraStore s $keys $value
    mark store-replace
    ivraStore s $shuffled $value
    mark fetch-cached
    ivraFetch s [lrepeat $count [lindex $keys 0]]
    mark fetch-random
    ivraFetch s $shuffled
    mark end
    s destroy
    newSqlite [file join $dir traced-sqlite]
    db transaction { sqlStore db $keys $value }
    mark sqlite-select
    sqlFetch db $shuffled
    mark end
    db close
}

# Syscall counts per phase from an strace log: dict phase -> name -> count.
proc countCalls {log} {
    set counts [dict create]
    set phase {}
    set in [open $log]
    while {[gets $in line] >= 0} {
        if {[regexp {/ivra-bench-phase/([a-z-]+)} $line -> p]} {
            set phase $p
            continue
        }
        if {$phase ne "" && $phase ne "end"
                && [regexp {^(?:\d+\s+)?([a-z0-9_]+)\(} $line -> call]} {
            dict update counts $phase calls {
                dict incr calls $call
            }
        }
    }
    close $in
    return $counts
}

proc splitsMade {dirFile} {
    set in [open $dirFile rb]
    binary scan [read $in] c* bytes
    close $in
    set bits 0
    foreach b $bytes {
        for {set i 0} {$i < 8} {incr i} {
            incr bits [expr {($b >> $i) & 1}]
        }
    }
    return $bits
}

proc traceReport {dir count} {
    set log [file join $dir strace.log]
    exec strace -f -qq -o $log [info nameofexecutable] [info script] -trace $dir $count
    set counts [countCalls $log]
    puts ""
    puts "system calls per operation under strace ($count operations per phase)"
    puts [format "%-34s %10s %10s %10s" phase pwrite64 pread64 other]
    foreach {phase label} {
        store-new "Storage=Sdbm set, new keys"
        store-replace "Storage=Sdbm set, existing keys"
        fetch-cached "Storage=Sdbm set key, page cached"
        fetch-random "Storage=Sdbm set key, random"
        sqlite-select "SQLite SELECT, autocommit"
    } {
        set c [expr {[dict exists $counts $phase] ? [dict get $counts $phase] : {}}]
        set w [expr {[dict exists $c pwrite64] ? [dict get $c pwrite64] : 0}]
        set r [expr {[dict exists $c pread64] ? [dict get $c pread64] : 0}]
        set all 0
        dict for {- n} $c { incr all $n }
        puts [format "%-34s %10.3f %10.3f %10.3f" $label \
            [expr {double($w) / $count}] [expr {double($r) / $count}] \
            [expr {double($all - $w - $r) / $count}]]
        set writes($phase) $w
    }
    set splits [splitsMade [file join $dir traced.dir]]
    puts [format "new keys: %d stores made %d splits and %d writes: one per store, plus %.2f per split\n(a split writes both halves and the directory block)" \
        $count $splits $writes(store-new) \
        [expr {$splits ? double($writes(store-new) - $count) / $splits : 0}]]
}

if {[lindex $argv 0] eq "-trace"} {
    lassign $argv - dir count
    workload $count
    tracePhases $dir $count
    exit
}

lassign $argv build count
set dir [file join [file normalize $build] bench-store]
file delete -force $dir
file mkdir $dir
workload $count
measure $dir $build $count
report $count
traceReport $dir [expr {min($count, 10000)}]
file delete -force $dir
