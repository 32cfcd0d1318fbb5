# How the tests share the machine's cores. ctest reads tests/cores.json (four slots of one
# resource, "cores") and starts a test only when the slots it asks for are free:
# - a case that moves the whole flash, or a fleet, takes all four: both ends of every exchange
#   spin, and a second transfer beside it would push replies past their second;
# - a case that mostly waits out a silent device's one-second time-outs takes none, so it waits
#   beside the others instead of holding a slot for minutes;
# - every other case takes one.
# Run at ctest time, after the discovery of each test program, on its list of tests.
set(ZARVIK_WHOLE_MACHINE_TESTS "FullFlash|WholeFlash|StrayFlood|size_419|FleetTest")
set(ZARVIK_WAITING_TESTS
    "SilentDuringATsPortChange|SilentDuringTheEraseWait|TaskNeverFinishes|PollsOfASilentDevice")

macro(zarvik_share_cores tests)
  foreach(name IN LISTS ${tests})
    if(name MATCHES "${ZARVIK_WHOLE_MACHINE_TESTS}")
      set_tests_properties(${name} PROPERTIES RESOURCE_GROUPS "cores:4")
    elseif(NOT name MATCHES "${ZARVIK_WAITING_TESTS}")
      set_tests_properties(${name} PROPERTIES RESOURCE_GROUPS "cores:1")
    endif()
  endforeach()
endmacro()
