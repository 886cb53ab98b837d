# Package index of the Ivra core library.
package ifneeded Ivra 1.0 [list load [file join $dir libivra1.0.so] Ivra]
