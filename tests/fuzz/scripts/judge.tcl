# judge.tcl --
#
# Runs one script in its own tclsh against a sanitizer build and judges
# the outcome; sourced by the runner and the minimiser. A script passes when
# the interpreter exits normally: every operation of a generated script is
# caught, so a signal, a sanitizer report, a Tcl panic or the time limit is
# a fault of the core.

namespace eval judge {
    variable here [file dirname [file normalize [info script]]]
    variable env {}
    variable limit 20
}

# judge::setup --
#	The environment of the test suite's sanitizer runs: the runtimes
#	preloaded into the uninstrumented tclsh running this, the packages
#	of the build.
proc judge::setup {build {limit 20}} {
    variable here
    variable env
    set libs {}
    foreach lib {libasan.so libubsan.so} {
	lappend libs [exec c++ -print-file-name=$lib]
    }
    set supp [file normalize [file join $here .. .. lsan.supp]]
    set env [list \
	LD_PRELOAD=[join $libs] \
	ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=0 \
	LSAN_OPTIONS=suppressions=$supp:print_suppressions=0 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	TCLLIBPATH=[file normalize [file join $build lib]]]
    set judge::limit $limit
}

# judge::command --
#	The command line that runs a script under the time limit.
proc judge::command {script} {
    variable env
    variable limit
    list env {*}$env timeout -s KILL $limit [info nameofexecutable] $script
}

# judge::run --
#	Runs a script to its end, standard error joined to its output;
#	returns the verdict and the output.
proc judge::run {script} {
    set failed [catch {exec {*}[command $script] 2>@1} output opts]
    set output [regsub {\n?child (process exited abnormally|killed: .*)$} \
	$output {}]
    list [outcome $failed $opts $output] $output
}

# judge::outcome --
#	The verdict on a finished run, from the result of the exec or the
#	close of its pipe.
proc judge::outcome {failed opts output} {
    set how ok
    if {$failed} {
	set how [lrange [dict get $opts -errorcode] 0 2]
	if {[lindex $how 0] ni {CHILDSTATUS CHILDKILLED}} {
	    error [dict get $opts -errorinfo]
	}
    }
    verdict $how $output
}

# judge::verdict --
#	"" for a clean run, else one line naming the fault: the first line of
#	a sanitizer report, the time limit, or the last line printed before
#	the process died (a Tcl panic prints its message, then aborts).
proc judge::verdict {how output} {
    foreach line [split $output \n] {
	if {[regexp {ERROR: ((?:Address|Leak)Sanitizer: .*)|runtime error: .*} \
		$line found asan]} {
	    return [expr {$asan ne "" ? $asan : $found}]
	}
    }
    lassign $how kind pid code
    if {$kind eq "ok"} {
	return ""
    } elseif {$kind eq "CHILDKILLED" && $code eq "SIGKILL"} {
	return "time limit exceeded"
    }
    set last [lindex [split [string trim $output] \n] end]
    return "[string tolower $kind] $code: $last"
}

# judge::signature --
#	What two runs must share to count as the same fault: the verdict
#	without addresses, and the first frame of the report that lies in
#	the project's code.
proc judge::signature {verdict output} {
    regsub { on (unknown )?address .*} $verdict {} key
    foreach {-> fn} [regexp -all -inline \
	    {\n *#[0-9]+ [^\n]* in ([^ \n(]+)[^\n]*/(?:generic|store|xml)/} \
	    $output] {
	if {![string match IvraAlloc* $fn]} {
	    append key " in $fn"
	    break
	}
    }
    return $key
}
