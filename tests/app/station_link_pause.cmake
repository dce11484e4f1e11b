# A TCPBS station whose main broker link falls behind a burst of gateway records.
if(TARGET station_process)
  tolvar_test(tst_station_link_pause SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_station_link_pause.cpp
    LIBS station_process amqp foundation LABELS e2e broker TIMEOUT 600)
  target_include_directories(tst_station_link_pause PRIVATE ${PROJECT_SOURCE_DIR}/tests/gateway
    ${PROJECT_SOURCE_DIR}/tests/support)
  add_dependencies(tst_station_link_pause tolvar-sim)
endif()
