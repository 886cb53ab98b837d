# A tour of Ivra: run with ./dev tour
#
# Each section prints what it does; read the script beside its output.
puts "Ivra tour"

# --- XML: the expat command calls a script for each parse event ----------
package require ivra::xml::expat
set depth 0
expat xmlParser \
    -elementstartcommand {apply {{name attrs} {
	puts "[string repeat {  } $::depth]<$name> $attrs"
	incr ::depth
	set ::text ""
    }}} \
    -characterdatacommand {append ::text} \
    -elementendcommand {apply {name {
	if {$::text ne ""} {puts "[string repeat {  } $::depth]text: $::text"}
	set ::text ""
	incr ::depth -1
    }}}
xmlParser parse {<order id="7"><item qty="2">caf&#233; &amp; cake</item></order>}
# A document can come in pieces: -final 0, then -final 1 to end it.
xmlParser reset
xmlParser configure -final 0
xmlParser parse {<note>split </no}
xmlParser parse {te>}
xmlParser configure -final 1
xmlParser reset
catch {xmlParser parse {<a><b></a>}} message
puts "a broken document: $message"
rename xmlParser {}

# --- Objects: classes with parameters, next chains, self, destruction -----
package require Ivra
namespace import ::ivra::*
Class create Shape -parameter {{name shape}}
Shape instproc describe {} {return "[my name], a [namespace tail [self class]]"}
Shape instproc destroy args {puts "  [self] goes"; next}
Class create Circle -superclass Shape -parameter {{r 1}}
Circle instproc area {} {expr {3.14159 * [my r] ** 2}}
# next continues with the same method in the next class of the order.
Circle instproc describe {} {return "circle of radius [my r]: [next]"}
Circle create wheel -name wheel -r 2
puts [wheel describe]
puts "area [wheel area]"
# An object destroyed inside its own method lives until that method returns.
wheel proc retire {} {
    wheel destroy
    puts "  retiring, still there: [info commands ::wheel]"
}
wheel retire
puts "afterwards: '[info commands ::wheel]'"
# A volatile object goes with the procedure that made it.
proc scratch {} {
    set c [Circle new -volatile -r 3]
    puts "temporary [$c describe]"
}
scratch
# Child objects live in their parent's namespace and go with it.
Shape create box
Circle create box::lid -name lid
box destroy

# Copying and moving: copy makes a second object with the same class,
# variables and methods; move (and so Tcl's rename) gives an object a new
# name: it copies, then destroys the original, whose destroy method speaks.
Circle create spare -name spare -r 5
spare copy extra
extra r 6
extra move tyre
rename tyre rim
puts "copied and moved: [rim describe] (class [rim info class])"
puts "instances of Circle: [lsort [Circle info instances]]"

# --- Interception: mixins, filters, assertions -----------------------------
# A mixin class comes before the object's own classes in the lookup.
Class create Loud
Loud instproc describe {} {return "[string toupper [next]]!"}
rim mixin Loud
puts "with a mixin: [rim describe]"
rim mixin {}
# A filter runs before every call on the object and passes it on with next.
Shape instproc logCalls args {
    set result [next]
    puts "  filter: [self] [self calledproc] -> $result"
    return $result
}
rim filter logCalls
rim describe
rim filter {}
# Pre- and post-conditions and invariants, checked once switched on.
Circle instproc scale {factor} {my r [expr {[my r] * $factor}]} \
    {{[my r] > 0}} {{[my r] < 1000}}
Circle instinvar {{[my r] > 0}}
rim check all
rim scale 10
puts "scaled: radius [rim r]"
catch {rim scale 100} message
puts "a broken contract: $message"
rim check {}
rim destroy; spare destroy

# --- Creation, instance variables and coroutines ---------------------------
Class create Counter -parameter {{step 1}}
Counter instproc next_value {} {my incr count [my step]}
Counter c1                                ;# a class's unknown creates: ::c1
c1 set count 0
c1 next_value; c1 next_value
puts "c1 counted to [c1 set count]; a fresh name: [Counter new]"
puts "autoname: [c1 autoname item] [c1 autoname item]"
# A method may yield inside a coroutine, as procedures can.
Counter instproc ticker {} {
    while 1 {yield [my next_value]}
}
puts "ticks: [coroutine tick c1 ticker] [tick] [tick]"
rename tick {}

# --- Storage: string pairs kept on disk by Storage=Sdbm ---------------------
package require ivra::store::sdbm
set base /tmp/ivra-tour-[pid]
::ivra::store::Storage=Sdbm create notes
notes open $base
notes set greeting "gr\u00fc\u00df dich"
notes set count 3
puts "stored: [lsort [notes names]], greeting [notes set greeting]"
notes close
notes open $base                          ;# the pairs were on disk all along
puts "after reopening, count is [notes set count]"
notes destroy                             ;# also closes an open database
file delete $base.dir $base.pag
