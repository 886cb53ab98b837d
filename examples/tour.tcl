# A tour of Ivra: run with ./dev tour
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
