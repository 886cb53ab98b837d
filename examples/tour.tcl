# A tour of Ivra: run with ./dev tour
puts "Ivra tour"
