# Tests against the local RabbitMQ broker. Include this file from any folder that has such tests.
include_guard(GLOBAL)

# Starts the local broker (scripts/start-rabbitmq) once before any test that requires the
# fixture "rabbitmq"; it does nothing when a broker already answers.
add_test(NAME rabbitmq_broker_start COMMAND ${PROJECT_SOURCE_DIR}/scripts/start-rabbitmq)
set_tests_properties(rabbitmq_broker_start PROPERTIES
  FIXTURES_SETUP rabbitmq LABELS integration TIMEOUT 180 RESOURCE_LOCK rabbitmq_broker)

# rv_broker_test(<name> SOURCES ... DEPS ... [TIMEOUT s]): a GoogleTest binary whose cases need the
# broker. They hold the broker lock, because some of them restart it.
function(rv_broker_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 240)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${RV_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} rv::zeduve_tools_rabbitmq_testing
                        GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    PROPERTIES LABELS integration TIMEOUT ${ARG_TIMEOUT} FIXTURES_REQUIRED rabbitmq
               RESOURCE_LOCK rabbitmq_broker
    DISCOVERY_TIMEOUT 60)
endfunction()
