# bench.tcl BUILD_DIR COUNT
# bench.tcl -trace DIR COUNT OPS   (the phases counted under strace)
# bench.tcl -count DIR COUNT WHO   (the steps of one contender, counted
#                                  under callgrind)
#
# Stores COUNT pairs (16-byte keys, 100-byte values), fetches them all in
# random order, fetches a working set of 2000 of them again and again (it
# fits the page cache), replaces the values of that set, walks all keys
# and deletes half: through Storage=Sdbm, through the page-file database
# called from C++ (pagedb_bench), through SQLite's Tcl binding (a table
# with a primary key; every step in one transaction, and in autocommit
# mode) and through Python's dbm.gnu (gdbm_bench.py). All in one run, so
# that the ratios compare like with like on a shared machine; fetch and
# refetch are the best of three rounds on every side. Then counts the
# instructions per operation of each step under callgrind, which do not
# vary from run to run, and the system calls of single operations under
# strace.

package require ivra::store::sdbm
package require sqlite3
namespace import ::ivra::store::Storage=Sdbm

set here [file dirname [file normalize [info script]]]
set python /usr/bin/python3	;# Debian's, for which python3-gdbm is built

proc workload {count} {
    global keys shuffled half working value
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
    set working {}
    set few [lrange $shuffled 0 1999]
    for {set i 0} {$i < $count / 2000} {incr i} {
        lappend working {*}$few
    }
    set value [string repeat v 100]
}

# Operations per second of a script that performs count operations: the
# best of rounds runs. Each step begins with the definition of a procedure,
# where callgrind cuts its count in -count mode.
proc rate {count script {rounds 1}} {
    proc ::stepBoundary {} {}
    set best 0
    for {set r 0} {$r < $rounds} {incr r} {
        set usec [lindex [time {uplevel 1 $script}] 0]
        set best [expr {max($best, $count / ($usec / 1e6))}]
    }
    return $best
}

proc ivraStore {s keys value} { foreach k $keys { $s set $k $value } }
proc ivraFetch {s keys} { foreach k $keys { $s set $k } }
proc ivraIterate {s} {
    set n 0
    for {set k [$s firstkey]} {$k ne ""} {set k [$s nextkey]} { incr n }
    return $n
}
proc ivraDelete {s keys} { foreach k $keys { $s unset $k } }
# The floor of a fetch: a compiled method that does nothing, from the same loop.
proc ivraFloor {s keys} { foreach k $keys { $s noinit } }

proc sqlStore {db keys value} {
    foreach k $keys { $db eval {INSERT INTO t VALUES($k, $value)} }
}
proc sqlReplace {db keys value} {
    foreach k $keys { $db eval {REPLACE INTO t VALUES($k, $value)} }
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

# Lines "step rate" of a helper program into rates(who,step).
proc readRates {who output} {
    global rates
    foreach line [split $output \n] {
        lassign $line step r
        set rates($who,$step) $r
    }
}

# The steps through Storage=Sdbm, or SQLite in one transaction per step
# (txn) or in autocommit mode (auto); results in rates(who,step). Fetches
# are the best of rounds runs.
proc steps {who dir rounds} {
    global keys shuffled half working value rates
    set n [llength $keys]
    set nh [llength $half]
    set nw [llength $working]
    switch $who {
        ivra {
            Storage=Sdbm create s
            s open [file join $dir ivra]
            set rates(ivra,store) [rate $n {ivraStore s $keys $value}]
            set rates(ivra,fetch) [rate $n {ivraFetch s $shuffled} $rounds]
            set rates(ivra,refetch) [rate $nw {ivraFetch s $working} $rounds]
            set rates(ivra,replace) [rate $nw {ivraStore s $working $value}]
            set rates(ivra,iterate) [rate $n {
                if {[ivraIterate s] != $n} { error "walk lost keys" }
            }]
            set rates(ivra,delete) [rate $nh {ivraDelete s $half}]
            set rates(ivra,floor) [rate $nw {ivraFloor s $working}]
            proc ::stepBoundary {} {}
            s destroy
        }
        txn {
            newSqlite [file join $dir sqlite-txn]
            set rates(txn,store) [rate $n {db transaction { sqlStore db $keys $value }}]
            set rates(txn,fetch) [rate $n {db transaction { sqlFetch db $shuffled }} $rounds]
            set rates(txn,refetch) [rate $nw {db transaction { sqlFetch db $working }} $rounds]
            set rates(txn,replace) [rate $nw {db transaction { sqlReplace db $working $value }}]
            set rates(txn,iterate) [rate $n {db transaction { sqlIterate db }}]
            set rates(txn,delete) [rate $nh {db transaction { sqlDelete db $half }}]
            proc ::stepBoundary {} {}
            db close
        }
        auto {
            # Autocommit stores and deletes wait for the disk once per
            # statement; they are timed over a slice of the workload.
            set slice [expr {min($n, 2000)}]
            newSqlite [file join $dir sqlite-auto]
            db transaction { sqlStore db [lrange $keys $slice end] $value }
            set first [lrange $keys 0 $slice-1]
            set rates(auto,store) [rate $slice {sqlStore db $first $value}]
            set rates(auto,fetch) [rate $n {sqlFetch db $shuffled} $rounds]
            set rates(auto,refetch) [rate $nw {sqlFetch db $working} $rounds]
            set few [lrange $working 0 $slice-1]
            set rates(auto,replace) [rate $slice {sqlReplace db $few $value}]
            set rates(auto,iterate) [rate $n {sqlIterate db}]
            set gone [lrange $half 0 $slice-1]
            set rates(auto,delete) [rate $slice {sqlDelete db $gone}]
            proc ::stepBoundary {} {}
            db close
        }
    }
}

# Every contender's steps; results in the array rates(contender,step).
proc measure {dir build count} {
    global keys shuffled rates here python
    steps ivra $dir 3
    # The same random fetches with a cache that holds the whole database.
    Storage=Sdbm create s
    s open [file join $dir ivra] -cache [expr {64 << 20}]
    set kept {}
    foreach {- k} $shuffled {
        lappend kept $k
    }
    ivraFetch s $kept
    set kept [lreverse $kept]
    set rates(ivra,fetchAll) [rate [llength $kept] {ivraFetch s $kept} 3]
    s destroy

    readRates c++ [exec [file join $build store pagedb_bench] $dir $count]
    readRates gdbm [exec $python [file join $here gdbm_bench.py] $dir $count]
    steps txn $dir 3
    steps auto $dir 3
}

# --- Instruction counts ---------------------------------------------------
#
# Each contender runs its steps once under callgrind, which dumps its count
# at every step boundary (a procedure definition for the Tcl contenders,
# getppid for the others). The last dumps are the steps, in order.

set stepNames {store fetch refetch replace iterate delete}

# The steps of a contender and the operations of each: Storage=Sdbm has
# the floor besides.
proc stepOps {who count} {
    global stepNames
    set n $count
    set nw [expr {$count / 2000 * 2000}]
    set slice [expr {min($n, 2000)}]
    switch $who {
        auto { set ops [list $slice $n $nw $slice $n $slice] }
        ivra { set ops [list $n $n $nw $nw $n [expr {($n + 1) / 2}] $nw] }
        default { set ops [list $n $n $nw $nw $n [expr {($n + 1) / 2}]] }
    }
    set steps [expr {$who eq "ivra" ? [list {*}$stepNames floor] : $stepNames}]
    return [list $steps $ops]
}

# Instructions per operation of each step of every contender, into
# instr(who,step); the runs go on side by side.
proc countInstructions {dir build count} {
    global here python instr stepNames
    set tclsh [info nameofexecutable]
    set script [file join $here bench.tcl]
    set runs {}
    foreach {who boundary command} [list \
        ivra Tcl_ProcObjCmd [list $tclsh $script -count [file join $dir count-ivra] $count ivra] \
        txn Tcl_ProcObjCmd [list $tclsh $script -count [file join $dir count-txn] $count txn] \
        auto Tcl_ProcObjCmd [list $tclsh $script -count [file join $dir count-auto] $count auto] \
        c++ getppid [list [file join $build store pagedb_bench] [file join $dir count-c++] $count 1] \
        gdbm getppid [list $python [file join $here gdbm_bench.py] [file join $dir count-gdbm] $count 1] \
    ] {
        file mkdir [file join $dir count-$who]
        set out [file join $dir count-$who callgrind.out]
        lappend runs $who $out [open [list | valgrind --tool=callgrind \
            --dump-before=$boundary --callgrind-out-file=$out \
            {*}$command 2>@1] r]
    }
    foreach {who out chan} $runs {
        read $chan
        close $chan
        set parts [lsort -integer -decreasing [lmap f [glob $out.*] {
            lindex [split $f .] end
        }]]
        lassign [stepOps $who $count] steps opsList
        set parts [lreverse [lrange $parts 0 [llength $steps]-1]]
        foreach step $steps part $parts ops $opsList {
            set f [open $out.$part]
            regexp -line {^summary: (\d+)} [read $f] -> total
            close $f
            set instr($who,$step) [expr {double($total) / $ops}]
        }
    }
}

# A table of one row per step and a column per contender, of rates or
# instructions.
proc table {title var format} {
    upvar #0 $var values
    global stepNames
    puts $title
    puts [format "%-8s %13s %13s %13s %13s %13s" "" "Storage=Sdbm" "C++ direct" \
        "SQLite txn" "SQLite auto" "dbm.gnu"]
    foreach step $stepNames {
        set row [format %-8s $step]
        foreach who {ivra c++ txn auto gdbm} {
            append row [format " %13s" [format $format $values($who,$step)]]
        }
        puts $row
    }
}

proc report {count} {
    global rates instr
    table [format "%d pairs, 16-byte keys, 100-byte values; operations per second" \
        $count] rates %.0f
    puts "(refetch: a working set of 2000 keys that fits the page cache, best of"
    puts "three rounds as is fetch; replace: new values for that set, whose pages"
    puts "are cached; SQLite autocommit store, replace and delete timed over 2000"
    puts "statements; dbm.gnu writes its buckets out later, Storage=Sdbm writes"
    puts "every store through)"
    puts [format "random fetch through Storage=Sdbm with a cache of 64 MB, which holds the database: %.0f" \
        $rates(ivra,fetchAll)]
    puts ""
    table "instructions per operation in user space (callgrind; the same in every run)" \
        instr %.0f
    set pread [expr {1e6 / $rates(c++,pread)}]
    set pwrite [expr {1e6 / $rates(c++,pwrite)}]
    puts ""
    puts [format "one bare 1 KB pread of a page costs %.2f us here, one pwrite %.2f us" \
        $pread $pwrite]
    puts [format "a store through Storage=Sdbm whose page is cached takes %.2f us, of which\nits one pwrite %.2f us; SQLite takes %.2f us per insert in a transaction,\nso twice its speed leaves %.2f us for a whole store" \
        [expr {1e6 / $rates(ivra,replace)}] $pwrite [expr {1e6 / $rates(txn,store)}] \
        [expr {0.5e6 / $rates(txn,store)}]]
    foreach {label who step other otherStep target} {
        "random fetch / SQLite autocommit" ivra fetch auto fetch ">= 10x"
        "refetch / dbm.gnu" ivra refetch gdbm refetch ">= 1x"
        "store / SQLite in a transaction" ivra store txn store ">= 2x"
        "replace / SQLite in a transaction" ivra replace txn replace ""
        "random fetch, 64 MB / SQLite auto" ivra fetchAll auto fetch ""
        "random fetch / dbm.gnu" ivra fetch gdbm fetch ""
        "store / dbm.gnu" ivra store gdbm store ""
    } {
        puts [format "%-34s %6.2fx  %s" $label \
            [expr {$rates($who,$step) / $rates($other,$otherStep)}] \
            [expr {$target eq "" ? "" : "(target $target)"}]]
    }
    puts [format "refetch instructions / dbm.gnu's    %6.2fx" \
        [expr {$instr(ivra,refetch) / $instr(gdbm,refetch)}]]
    puts [format "a compiled method of Storage=Sdbm that does nothing (noinit), from the same\nloop as refetch: %.0f instructions, %.0f calls per second" \
        $instr(ivra,floor) $rates(ivra,floor)]
}

# --- System call counts -------------------------------------------------
#
# In -trace mode each phase is preceded by a marker (a failed look-up of a
# path naming the phase), so that the strace log can be cut into phases.

proc mark {phase} {
    file exists /ivra-bench-phase/$phase
}

# The database of all count pairs; every phase but the first makes ops
# operations of its kind.
proc tracePhases {dir count ops} {
    global keys shuffled working value
    set random [lrange $shuffled 0 $ops-1]
    set few [lrange $working 0 $ops-1]
    Storage=Sdbm create s
    s open [file join $dir traced]
    mark store-new
    ivraStore s [lrange $keys 0 $ops-1] $value
    mark end
    ivraStore s [lrange $keys $ops end] $value
    mark store-replace
    ivraStore s $random $value
    mark fetch-random
    ivraFetch s $random
    ivraFetch s [lrange $few 0 1999]
    mark refetch
    ivraFetch s $few
    mark store-cached
    ivraStore s $few $value
    mark end
    s destroy
    newSqlite [file join $dir traced-sqlite]
    db transaction { sqlStore db $keys $value }
    mark sqlite-select
    sqlFetch db $random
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

proc traceReport {dir count ops} {
    global here python rates
    set preadUs [expr {1e6 / $rates(c++,pread)}]
    set pwriteUs [expr {1e6 / $rates(c++,pwrite)}]
    set log [file join $dir strace.log]
    exec strace -f -qq -o $log [info nameofexecutable] [info script] -trace $dir $count $ops
    set counts [countCalls $log]
    exec strace -f -qq -o $log.gdbm $python [file join $here gdbm_bench.py] -trace $dir $count $ops
    set counts [dict merge $counts [countCalls $log.gdbm]]
    puts ""
    puts "system calls per operation under strace ($ops operations per phase, on a"
    puts "database of $count pairs, the page cache of 4 MB)"
    puts [format "%-40s %9s %9s %9s %9s" phase pwrite64 pread64 other "us (est.)"]
    foreach {phase label} {
        store-new "Storage=Sdbm set, new keys"
        store-replace "Storage=Sdbm set, existing keys, random"
        store-cached "Storage=Sdbm set, page cached"
        fetch-random "Storage=Sdbm set key, random"
        refetch "Storage=Sdbm set key, page cached"
        sqlite-select "SQLite SELECT, autocommit"
        gdbm-store "dbm.gnu store"
        gdbm-fetch-random "dbm.gnu fetch, random"
        gdbm-refetch "dbm.gnu fetch, working set"
    } {
        set c [expr {[dict exists $counts $phase] ? [dict get $counts $phase] : {}}]
        set w 0
        set r 0
        set all 0
        dict for {call n} $c {
            switch -glob $call {
                pwrite* - write { incr w $n }
                pread* - read { incr r $n }
            }
            incr all $n
        }
        puts [format "%-40s %9.3f %9.3f %9.3f %9.2f" $label \
            [expr {double($w) / $ops}] [expr {double($r) / $ops}] \
            [expr {double($all - $w - $r) / $ops}] \
            [expr {($w * $pwriteUs + $r * $preadUs) / $ops}]]
    }
    set splits [splitsMade [file join $dir traced.dir]]
    puts "(other: for Storage=Sdbm the look at the files' sizes, two fstat calls at most"
    puts "once a millisecond; under strace each write is slow, so more of them fall due;"
    puts "us (est.): the time of those reads and writes at the cost of a bare one above,"
    puts "other calls not counted)"
    puts [format "all %d pairs made %d splits, %.2f per store; a split writes both halves\nand the directory block" \
        $count $splits [expr {double($splits) / $count}]]
}

if {[lindex $argv 0] eq "-trace"} {
    lassign $argv - dir count ops
    workload $count
    tracePhases $dir $count $ops
    exit
}
if {[lindex $argv 0] eq "-count"} {
    lassign $argv - dir count who
    workload $count
    steps $who $dir 1
    exit
}

lassign $argv build count
set dir [file join [file normalize $build] bench-store]
file delete -force $dir
file mkdir $dir
workload $count
measure $dir $build $count
countInstructions $dir $build $count
report $count
traceReport $dir $count [expr {min($count, 10000)}]
file delete -force $dir
