# The UI files as "UI-DATA" resources: pages, styles and images of resources/ui, the locale
# table, and the catalogues compiled from resources/l10n/*.po with msgfmt.
find_program(MSGFMT_PROGRAM msgfmt REQUIRED)

set(UI_DATA_SOURCE_DIR ${CMAKE_SOURCE_DIR}/resources)
set(UI_DATA_BUILD_DIR ${CMAKE_BINARY_DIR}/ui-data)
file(GLOB UI_DATA_CATALOGUES CONFIGURE_DEPENDS ${UI_DATA_SOURCE_DIR}/l10n/*.po)

set(UI_DATA_MO_FILES)
foreach(po IN LISTS UI_DATA_CATALOGUES)
  get_filename_component(lang ${po} NAME_WE)
  set(mo ${UI_DATA_BUILD_DIR}/l10n/${lang}.mo)
  add_custom_command(OUTPUT ${mo}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${UI_DATA_BUILD_DIR}/l10n
    COMMAND ${MSGFMT_PROGRAM} -o ${mo} ${po}
    DEPENDS ${po}
    COMMENT "Catalogue ${lang}.mo"
    VERBATIM)
  list(APPEND UI_DATA_MO_FILES ${mo})
endforeach()
add_custom_target(ui_data_catalogues DEPENDS ${UI_DATA_MO_FILES})

# The resource list: names are the file ids in upper case with "/" between folders.
file(GLOB_RECURSE UI_DATA_FILES CONFIGURE_DEPENDS ${UI_DATA_SOURCE_DIR}/ui/*)
set(UI_DATA_LIST_TEXT "# Generated: the UI-DATA resources.\n")
foreach(f IN LISTS UI_DATA_FILES)
  file(RELATIVE_PATH rel ${UI_DATA_SOURCE_DIR} ${f})
  string(TOUPPER ${rel} name)
  string(APPEND UI_DATA_LIST_TEXT "UI-DATA ${name} 1024 ${f}\n")
endforeach()
string(APPEND UI_DATA_LIST_TEXT "UI-DATA L10N/_L10N_CONFIG.XML 1024 ${UI_DATA_SOURCE_DIR}/l10n/_l10n_config.xml\n")
foreach(mo IN LISTS UI_DATA_MO_FILES)
  get_filename_component(lang ${mo} NAME_WE)
  string(TOUPPER ${lang} upper)
  string(APPEND UI_DATA_LIST_TEXT "UI-DATA L10N/${upper}.MO 1024 ${mo}\n")
endforeach()
set(UI_DATA_LIST ${UI_DATA_BUILD_DIR}/ui-data.list)
file(CONFIGURE OUTPUT ${UI_DATA_LIST} CONTENT "${UI_DATA_LIST_TEXT}" @ONLY)

# ui_engine_add_ui_data(<target>): the target carries the UI files as its resources.
function(ui_engine_add_ui_data target)
  add_dependencies(${target} ui_data_catalogues)
  # The list by its fixed place: callers in other folders do not see this folder's variables.
  winsim_add_resources(${target} LIST ${CMAKE_BINARY_DIR}/ui-data/ui-data.list)
endfunction()
