# Package index of ivraexpat1.0: the expat command.
if {![package vsatisfies [package provide Tcl] 8.6]} {return}
package ifneeded ivra::xml::expat 1.0 \
    [list load [file join $dir libivraexpat1.0.so] Ivraexpat]
