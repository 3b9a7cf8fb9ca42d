# Joins the app page's parts (the styles and one script file per screen)
# into the one document: each line %%PARTE <file>%% of the frame becomes
# that file (the frame is the one list of the parts: CMake reads its
# lines for the page's dependencies); then the version goes into the footer.
# Arguments: FRAME (index.html.in), DIR (the parts' folder), VERSION, OUTPUT.
file(READ "${FRAME}" page)
string(REGEX MATCHALL "%%PARTE [A-Za-z0-9_.-]+%%" marks "${page}")
foreach(mark IN LISTS marks)
  string(REGEX REPLACE "^%%PARTE (.+)%%$" "\\1" name "${mark}")
  file(READ "${DIR}/${name}" part)
  string(REPLACE "${mark}\n" "${part}" page "${page}")
endforeach()
string(REPLACE "@PROJECT_VERSION@" "${VERSION}" page "${page}")
file(WRITE "${OUTPUT}" "${page}")
