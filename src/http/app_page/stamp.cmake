# Writes the app page's own build tag into it before it is compressed, so the
# page can tell when the server it talks to runs another build (X-Versao).
# The tag is the first 16 hex digits of the SHA-256 of the page with the
# placeholder still in place.
# Arguments: INPUT (the page with the placeholder), OUTPUT (the page), TAG_FILE.
file(SHA256 "${INPUT}" digest)
string(SUBSTRING "${digest}" 0 16 tag)
file(READ "${INPUT}" page)
string(REPLACE "%%VERSAO_DA_PAGINA%%" "${tag}" page "${page}")
file(WRITE "${OUTPUT}" "${page}")
file(WRITE "${TAG_FILE}" "${tag}")
