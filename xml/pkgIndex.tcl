# Package index of ivraexpat1.0: the expat command. load starts a library
# once per interpreter: after "package forget" the command loaded before
# is provided again.
if {![package vsatisfies [package provide Tcl] 8.6]} {return}
package ifneeded ivra::xml::expat 1.0 "[list load [file join $dir libivraexpat1.0.so] Ivraexpat]
    if {\[package provide ivra::xml::expat\] eq {}} {package provide ivra::xml::expat 1.0}"
