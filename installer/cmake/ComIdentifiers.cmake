# The identifiers of the installer's COM server; the installed application uses the same.
set(INSTALLER_COM_CLSID "608F0C83-84E4-47A0-A144-8C79B923ADF4" CACHE STRING "Class id of Installer Class")
set(INSTALLER_COM_APPID "86BB1FDE-C897-48D0-804C-047195A7E1F8" CACHE STRING "Application id of the COM server")
set(INSTALLER_COM_LIBID "E59898A6-2F4B-43FA-80E3-B87E66369B37" CACHE STRING "Type library VeldInstallerCom")
set(INSTALLER_COM_IID "B7523917-B512-4416-A7E3-4DD71EA28076" CACHE STRING "Interface IInstaller")
# The class the installed application publishes its window and request object under.
set(TARN_APP_COM_CLSID "3F6A2D51-0C7E-4B98-9E14-6D2B8C5A7F31" CACHE STRING "Class id of the application's KtLib::IWndInfoStorage object")
set(INSTALLER_COM_RESOURCE_DIR ${CMAKE_CURRENT_BINARY_DIR}/com)
configure_file(${CMAKE_SOURCE_DIR}/resources/com/installer-appid.rgs ${INSTALLER_COM_RESOURCE_DIR}/installer-appid.rgs COPYONLY)
configure_file(${CMAKE_SOURCE_DIR}/resources/com/installer-class.rgs.in ${INSTALLER_COM_RESOURCE_DIR}/installer-class.rgs @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/resources/com/VeldInstallerCom.tlb.json.in ${INSTALLER_COM_RESOURCE_DIR}/VeldInstallerCom.tlb.json @ONLY)
configure_file(cmake/ComIdentifiers.h.in ${CMAKE_CURRENT_BINARY_DIR}/generated/ComIdentifiers.h @ONLY)
