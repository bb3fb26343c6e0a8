<?php
// The PHP worker of the platform: one request line at a time on standard input, each answer on
// standard output followed by the byte 0x04.
//   boot {}       -> {"result":0}
//   cmd {json}    -> the envelope of the service call the command names
//   stop          -> exit
// The services come from every "<folder>/*/plugin.php" of the folders in VORN_PHP_PLUGINS
// (separated by ':'). What a service prints is kept out of the answer and goes to the error log.
declare(strict_types=1);

require __DIR__ . '/src/Vorn/Platform/Plugin/ServiceException.php';
require __DIR__ . '/src/Vorn/Platform/Plugin/Service.php';
require __DIR__ . '/src/Vorn/Platform/Plugin/ServiceManager.php';
require __DIR__ . '/src/Vorn/Platform/RpcClient.php';

use Vorn\Platform\Plugin\ServiceManager;

const VORN_DELIMITER = "\x04";

function vornAnswer(array $envelope): void
{
    $json = json_encode($envelope, JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE | JSON_PARTIAL_OUTPUT_ON_ERROR);
    fwrite(STDOUT, "\n" . $json . VORN_DELIMITER);
    fflush(STDOUT);
}

function vornRun(ServiceManager $manager, $input): void
{
    while (($line = fgets($input)) !== false) {
        $line = rtrim($line, "\r\n");
        [$word, $rest] = array_pad(explode(' ', $line, 2), 2, '');
        if ($word === 'stop') {
            return;
        }
        if ($word === 'boot') {
            vornAnswer(['result' => 0]);
            continue;
        }
        if ($word !== 'cmd') {
            vornAnswer(['result' => 1359, 'errMsg' => "Unknown worker command | command=$word",
                'errRef' => 'internalServerError', 'data' => null, 'service' => '', 'operation' => '']);
            continue;
        }
        ob_start();
        try {
            $command = json_decode($rest, true, 512, JSON_THROW_ON_ERROR);
            $envelope = $manager->dispatch(is_array($command) ? $command : []);
        } catch (\Throwable $e) {
            $envelope = ['result' => 1359, 'errMsg' => $e->getMessage(), 'errRef' => 'internalServerError',
                'data' => null, 'service' => '', 'operation' => ''];
        }
        $printed = ob_get_clean();
        if ($printed !== '' && $printed !== false) {
            // One line, escaped: the platform takes the first line that begins with "{" for the answer.
            error_log('PHP service output | output=' . addcslashes(substr($printed, 0, 4096), "\0..\37\\"));
        }
        vornAnswer($envelope);
    }
}

// Notices and warnings must not reach the answer as text of their own.
ini_set('display_errors', '0');
ini_set('log_errors', '1');

$manager = new ServiceManager();
$manager->loadPlugins(explode(':', (string)getenv('VORN_PHP_PLUGINS')));
vornRun($manager, STDIN);
