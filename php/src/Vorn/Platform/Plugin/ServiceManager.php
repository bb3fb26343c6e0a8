<?php
declare(strict_types=1);

namespace Vorn\Platform\Plugin;

/**
 * The PHP services of one worker: lists them for the platform ("getServices" of the manager's own
 * reference) and dispatches each "cmd" to the service and operation it names, answering the
 * envelope {"result":0,"data":...} or the error envelope.
 */
final class ServiceManager
{
    public const REFERENCE = 'Vorn\\Platform\\Plugin\\ServiceManager';

    /** @var array<string, Service> */
    private array $services = [];

    public function register(Service $service): void
    {
        $reference = $service->reference();
        if (isset($this->services[$reference]) || $reference === self::REFERENCE) {
            throw new \LogicException("PHP service registered twice | reference=$reference");
        }
        $this->services[$reference] = $service;
    }

    /** Loads every "plugin.php" of the folders (each receives $manager) in name order. */
    public function loadPlugins(array $folders): void
    {
        foreach ($folders as $folder) {
            if ($folder === '' || !is_dir($folder)) {
                continue;
            }
            $files = glob(rtrim($folder, '/') . '/*/plugin.php') ?: [];
            sort($files);
            foreach ($files as $file) {
                (static function (ServiceManager $manager, string $file): void {
                    require $file;
                })($this, $file);
            }
        }
    }

    /** @return array[] the records of the registered services, in registration order */
    public function getServices(): array
    {
        return array_values(array_map(static fn (Service $s) => $s->record(), $this->services));
    }

    /** The envelope of one command {"serviceRef","operation","params",...}. */
    public function dispatch(array $command): array
    {
        $reference = (string)($command['serviceRef'] ?? '');
        $operation = (string)($command['operation'] ?? '');
        try {
            if ($reference === self::REFERENCE) {
                if ($operation !== 'getServices') {
                    throw new ServiceException('Unknown operation | ' . $reference . '.' .
                        ServiceException::echoed($operation), $reference);
                }
                return ['result' => 0, 'data' => $this->getServices()];
            }
            $service = $this->services[$reference] ?? null;
            if ($service === null) {
                throw new ServiceException('Service not found | reference=' . ServiceException::echoed($reference));
            }
            if (!in_array($operation, $service->operations(), true) || !method_exists($service, $operation)) {
                throw new ServiceException('Unknown operation | ' . $reference . '.' .
                    ServiceException::echoed($operation), $reference);
            }
            return ['result' => 0, 'data' => $service->$operation($command['params'] ?? [])];
        } catch (ServiceException $e) {
            $message = $e->getMessage();
            if ($e->isOfCall()) {
                // A call the service made failed and the service let it pass: its caller is told whose
                // failure it is, not that this call itself was refused or cut.
                $message = 'The call to ' . ServiceException::echoed($e->service()) . ' ' .
                    ServiceException::echoed($e->operation()) . " failed: $message";
            }
            return (new ServiceException($message, $e->errRef(), $e->data(), $reference, $operation))
                ->toEnvelope();
        } catch (\Throwable $e) {
            return (new ServiceException($e->getMessage(), 'internalServerError', null, $reference, $operation))
                ->toEnvelope();
        }
    }
}
