# Package index of the Ivra core library. load starts a library once per
# interpreter: after "package forget Ivra" the object system running here
# provides the package again.
if {![package vsatisfies [package provide Tcl] 8.6]} {return}
package ifneeded Ivra 1.0 "[list load [file join $dir libivra1.0.so] Ivra]
    if {\[package provide Ivra\] eq {}} ::ivra::provide"
