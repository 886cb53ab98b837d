# generate.tcl SEED ?OPS?
#
# Writes to standard output a random script of object-system operations,
# the same one for the same seed. The script works on a small world of
# classes, mixin classes and objects (two of them children of others); each
# operation is wrapped in catch, and method bodies, guards, assertions,
# parameter setters and variable traces run random operations themselves,
# so that scripts re-enter the core from inside destroy, init, filters,
# mixin methods, execution traces of methods and the record's own
# deletion; objects are hidden and exposed under other names, and the
# package is forgotten and required again. Bodies have one operation a
# line, so that the minimiser can drop them one by one.

set classes {C0 C1 C2 C3}
set mixins {M0 M1}
set objects {o0 o1 o2 o0::k o1::k o3 o2::k}
set methods {destroy init f g m n ps}
set vars {x y}

proc Pick {list} {
    lindex $list [expr {int(rand() * [llength $list])}]
}
proc Chance {p} {
    expr {rand() < $p}
}
proc AnyClass {} {
    Pick [concat $::classes $::mixins]
}
proc AnyObject {{depth 0}} {
    if {$depth > 0 && [Chance 0.1]} {
	return {[self]}
    }
    if {[Chance 0.15]} {
	return [AnyClass]
    }
    Pick $::objects
}

# Inside --
#	A target name: the object itself, or now and then a name below it.
proc Inside {name} {
    if {[Chance 0.25] && ![string match {\[*} $name]} {
	return ${name}::[Pick {k z}]
    }
    return $name
}

# Body --
#	The lines of a method body, trace or condition: a few operations, each
#	in catch, one nesting level deeper than the caller.
proc Body {depth {indent "    "}} {
    if {[Chance 0.05]} {
	return "; next"
    }
    set lines {}
    for {set i [expr {int(rand() * 4)}]} {$i > 0} {incr i -1} {
	lappend lines "${indent}catch {[Op [expr {$depth + 1}]]}"
    }
    if {[Chance 0.6]} {
	lappend lines "${indent}next"
    }
    return "\n[join $lines \n]\n"
}

# Op --
#	One operation. Below the top level only operations without bodies of
#	their own are made, so that scripts stay finite.
proc Op {depth} {
    set o [AnyObject $depth]
    set p [AnyObject $depth]
    set c [AnyClass]
    set m [Pick $::mixins]
    set meth [Pick $::methods]
    set v [Pick $::vars]
    set deep [expr {$depth < 2}]
    set kinds {
	create create new alloc destroy destroy instdestroy rename-del
	cleanup move rename copy mixin instmixin filter instfilter
	filterguard superclass class set unset incr info self next call
	call check volatile after update resume yield namespace make instvar
	hide expose invokehidden varguard cocall require
    }
    if {$deep} {
	lappend kinds instproc instproc proc trace trace invar instinvar \
	    parameter guardbody coroutine contract instguard exectrace
    }
    switch -- [Pick $kinds] {
	create {
	    set args [Pick {{} { -set x 1} { -childof o0} { -volatile}}]
	    return "$c create $o$args"
	}
	new         {return "$c new[Pick {{} { -childof o0} { -childof o1} { -volatile}}]"}
	alloc       {return "$c alloc $o"}
	destroy     {return "$o destroy"}
	instdestroy {return "$c instdestroy $o"}
	rename-del  {return "rename $o {}"}
	cleanup     {return "$o cleanup"}
	move        {return "$o move [Inside $p]"}
	rename      {return "rename $o [Inside $p]"}
	copy        {return "$o copy $p"}
	mixin       {return "$o mixin [list [Pick [list $m {} "$m [Pick $::mixins]"]]]"}
	instmixin   {return "$c instmixin [list [Pick [list $m {}]]]"}
	filter      {return "$o filter [list [Pick {f g {} {f g}}]]"}
	instfilter  {return "$c instfilter [list [Pick {f g n {}}]]"}
	filterguard {return "$o filterguard [Pick {f g}] {\$$v > 0}"}
	superclass  {return "$c superclass [list [Pick [list [AnyClass] "[AnyClass] [AnyClass]" ::ivra::Object]]]"}
	class       {return "$o class [AnyClass]"}
	set         {return "$o set $v [expr {int(rand() * 3)}]"}
	unset       {return "$o unset $v"}
	incr        {return "$o incr $v"}
	info {
	    return "$o info [Pick {class children vars procs {mixin -order} filter heritage instances precedence}]"
	}
	self        {return "my [Pick {info class destroy cleanup}]"}
	instvar     {return "my instvar [Pick [list $v "{$v w}" {x y} "{${v}(k) e}"]]"}
	next        {return {set r [next]}}
	call        {return "$o $meth"}
	check       {return "$o check [Pick {all {} invar}]"}
	volatile    {return "$o volatile"}
	after       {return "after 0 {catch {[Op $depth]}}"}
	update      {return update}
	resume      {return "co[expr {int(rand() * 3)}]"}
	namespace   {return "$o requireNamespace"}
	make {
	    set name [Pick {o3 C3 o0::k o2::k o3::k}]
	    if {[string match C* $name]} {
		return "Class create $name -superclass [AnyClass]"
	    }
	    return "[Pick {Object C0 M1}] create $name"
	}
	yield       {return yield}
	hide        {return "interp hide {} $o [Pick [list $o h0 h1]]"}
	expose      {return "interp expose {} [Pick [list $o h0 h1]] [Pick [list $o $p o9]]"}
	invokehidden {return "interp invokehidden {} [Pick [list $o h0 h1]] $meth"}
	varguard {
	    set guard [Pick [list "\$$v" "!\$$v" "\$::$v" "\$$v > 0 && \$[Pick $::vars]"]]
	    return "$o filterguard [Pick {f g}] [list $guard]"
	}
	cocall      {return "coroutine co[expr {int(rand() * 3)}] $o $meth"}
	require     {return "package forget Ivra; package require Ivra"}
	exectrace {
	    set cmd [Pick [list ::ivra::classes::${c}::$meth ::${o}::$meth \
		::ivra::classes::ivra::Object::[Pick {set instvar destroy}]]]
	    return "trace add execution $cmd [list [Pick {enter leave {enter leave}}]] {apply {args {[Body $depth]}}}"
	}
	instproc {
	    return "$c instproc $meth args {[Body $depth]}"
	}
	proc {
	    return "$o proc $meth args {[Body $depth]}"
	}
	trace {
	    set ops [Pick {unset write read {unset write}}]
	    return "trace add variable ::${o}::$v [list $ops] {apply {args {[Body $depth]}}}"
	}
	invar {
	    return "$o invar {{\[catch {[Op [expr {$depth + 1}]]}\] >= 0}}"
	}
	instinvar {
	    return "$c instinvar {{\[catch {[Op [expr {$depth + 1}]]}\] >= 0}}"
	}
	parameter {
	    return "$c parameter {{p -setter ps}}"
	}
	contract {
	    set cond "{\[catch {[Op [expr {$depth + 1}]]}\] >= 0}"
	    return "$c instproc $meth args {[Body $depth]} {$cond} {$cond}"
	}
	instguard {
	    return "$c instfilterguard [Pick {f g}] {\[catch {[Op [expr {$depth + 1}]]}\] >= 0}"
	}
	guardbody {
	    return "$o filterguard [Pick {f g}] {\[catch {[Op [expr {$depth + 1}]]}\] >= 0}"
	}
	coroutine {
	    return "coroutine co[expr {int(rand() * 3)}] apply {{} {[Body $depth]}}"
	}
    }
}

set seed [lindex $argv 0]
set count [expr {[llength $argv] > 1 ? [lindex $argv 1] : 50}]
expr {srand($seed)}
puts "# seed $seed"
puts {package require Ivra; namespace import ::ivra::*}
puts "foreach c {C0 C1 C2 M0 M1} {Class create \$c}"
puts {foreach o {o0 o1 o2} {C0 create $o}; C1 create o0::k; C2 create o1::k}
for {set i 0} {$i < $count} {incr i} {
    puts "catch {[Op 0]}"
}
