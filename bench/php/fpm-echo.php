<?php
// The same logic behind php-fpm: the JSON body decoded and written back.
header('Content-Type: application/json');
echo json_encode(json_decode(file_get_contents('php://input'), true), JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE);
