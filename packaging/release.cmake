# The release as CHANGELOG.md states it, read once at configure time, for what carries a
# date (the manual page, the Debian changelog):
#   QUILLORY_RELEASE_DATE   YYYY-MM-DD of this version's entry
#   QUILLORY_RELEASE_EPOCH  that day at 00:00 UTC, in seconds since 1970 (SOURCE_DATE_EPOCH)
# A version whose changelog entry is missing stops the configuration: a release without one
# would ship a manual and a package dated by an older entry.

set(QUILLORY_CHANGELOG ${CMAKE_CURRENT_LIST_DIR}/../CHANGELOG.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUILLORY_CHANGELOG})

# Days from 1970-01-01 to YEAR-MONTH-DAY of the proleptic Gregorian calendar.
function(quillory_days_from_civil year month day out)
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR shifted_month "${month} + 9")
  else()
    math(EXPR shifted_month "${month} - 3")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${shifted_month} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era
       "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
  set(${out} ${days} PARENT_SCOPE)
endfunction()

file(STRINGS ${QUILLORY_CHANGELOG} release_headings REGEX "^## \\[")
list(GET release_headings 0 latest_heading)
if(NOT latest_heading MATCHES "^## \\[([^]]+)\\] - ([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
  message(FATAL_ERROR "CHANGELOG.md: the first release heading is not "
                      "\"## [VERSION] - YYYY-MM-DD\": ${latest_heading}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "CHANGELOG.md opens with ${CMAKE_MATCH_1}, but the project is "
                      "${PROJECT_VERSION}: add its entry first")
endif()
set(QUILLORY_RELEASE_DATE "${CMAKE_MATCH_2}-${CMAKE_MATCH_3}-${CMAKE_MATCH_4}")
quillory_days_from_civil(${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4} release_days)
math(EXPR QUILLORY_RELEASE_EPOCH "${release_days} * 86400")
