# How the tests share the machine's cores. ctest reads tests/cores.json (eight slots of one
# resource, "cores") and starts a test only when the slots it asks for are free:
# - a fleet takes all eight: sixteen tools and devices keep both cores busy for most of a
#   minute;
# - a case that moves the whole flash takes four: both ends of its exchanges spin, so it keeps
#   both cores busy while it transfers, and nothing else that spins runs beside it. Two of them
#   may share the machine: each spends much of its time waiting (the erase's pause, the
#   time-outs of the losses it counts) while the other transfers, and two transfers at once
#   each take twice as long, well within their one-second time-outs;
# - a case that mostly waits (the tool's pause after the erase command, a second in the runs
#   that shorten it and 13 where it is real, one-second time-outs) takes one: eight of them
#   wait beside each other, and beside a whole-flash transfer only with the other half of the
#   machine;
# - a long case (losses in a row: windows that keep shrinking, probes, and units on their last
#   try waiting their full second) takes one and starts as soon as one is free: started late, it
#   would end the run alone;
# - a case that only waits out a silent device's time-outs, and counts nothing a busy machine
#   could change, takes none: it waits beside anything, even a whole-flash transfer;
# - every other case takes two: four of them at once, as many as two cores can serve while
#   both ends of their exchanges spin.
# Run at ctest time, after the discovery of each test program, on its list of tests.
set(ZARVIK_WHOLE_MACHINE_TESTS "FleetTest")
set(ZARVIK_WHOLE_FLASH_TESTS "FullFlash|WholeFlash|StrayFlood|size_419")
# Whole-flash cases run two at a time, one after the other, from when four slots are free; the
# longest first, each beside one that leaves the cores to it: a real erase round trip waits 13 s
# before it transfers, a dump at a LAN's latency waits on it. The two round trips start apart,
# so their waits do not idle the machine together: these four of the 64-bit build, then the same
# four of the 32-bit build, then the rest.
set(ZARVIK_WHOLE_FLASH_ORDER
    FullFlashRoundTrip
    WholeFlashDumpThroughLatencyLossesAndDuplicates
    LateReadBackAndDuplicatesInAWholeFlashDump
    WholeFlashDumpThroughLatencyAndLosses)
# Mostly waiting, and long: each loss found on the adaptive timer costs a tenth of a second.
set(ZARVIK_LONG_WAITING_TESTS "LossesInARow")
set(ZARVIK_IDLE_TESTS
    "SilentDuringATsPortChange|SilentDuringTheEraseWait|TaskNeverFinishes")
# Behind the erase's pause: fault rows and cases that program a few pages, or program and
# verify through a network with latency (most of their time is the erase and the latency).
set(ZARVIK_ERASE_WAITING_TESTS
    "DuringProgramming|PageBusyThroughAllPolls|InTheMiddleOfProgramming|ShortImage|DroppedWriteEnableTest|InProgramming|InPipelinedProgramming|PageNotStoredWhileProgramming|ProgrammingAfterAnEraseWait|NoEchoTest|PipelineTest\\.")
# Waiting out one-second time-outs: lost, late and cut replies, a silent or refusing device.
set(ZARVIK_TIME_OUT_WAITING_TESTS
    "CopiesAndLossesTest|LossyReadTest|LateRepl|LateReadBack|SilentDuring|SilentInTheMiddleOfTheDump|DeadDeviceTest|TruncatedRepliesDuringTheDump|NakOnTaskRegDuringATsPortChange|DumpThatFails|OnlyConnectokAtOffsets")

macro(zarvik_share_cores tests)
  foreach(name IN LISTS ${tests})
    if(name MATCHES "${ZARVIK_WHOLE_MACHINE_TESTS}")
      # First of all, while the whole machine is free: once whole-flash cases run, eight free
      # slots come only when all of them are done, and a fleet would end the run.
      set_tests_properties(${name} PROPERTIES RESOURCE_GROUPS "cores:8" COST 20000)
    elseif(name MATCHES "${ZARVIK_WHOLE_FLASH_TESTS}")
      # Started early: together they are the longest chain of the run.
      set(cost 200)
      list(LENGTH ZARVIK_WHOLE_FLASH_ORDER listed)
      set(rank 0)
      foreach(case IN LISTS ZARVIK_WHOLE_FLASH_ORDER)
        if(name MATCHES "${case}")
          if(name MATCHES "x86_32")
            math(EXPR rank "${rank} + ${listed}")
          endif()
          math(EXPR cost "299 - ${rank}")
        endif()
        math(EXPR rank "${rank} + 1")
      endforeach()
      set_tests_properties(${name} PROPERTIES RESOURCE_GROUPS "cores:4" COST ${cost})
    elseif(name MATCHES "${ZARVIK_LONG_WAITING_TESTS}")
      # Started as early as a slot is free: it ends the run otherwise.
      set_tests_properties(${name} PROPERTIES RESOURCE_GROUPS "cores:1" COST 1000)
    elseif(name MATCHES "${ZARVIK_IDLE_TESTS}")
      # no slot
    elseif(name MATCHES "${ZARVIK_ERASE_WAITING_TESTS}|${ZARVIK_TIME_OUT_WAITING_TESTS}")
      set_tests_properties(${name} PROPERTIES RESOURCE_GROUPS "cores:1")
    else()
      set_tests_properties(${name} PROPERTIES RESOURCE_GROUPS "cores:2")
    endif()
  endforeach()
endmacro()
